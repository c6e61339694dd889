/*
 * Decides whether an erase may start on the present power state, and keeps the PC awake while one
 * runs. PowerRefusal judges a status it is given and has no side effects; CheckPowerBeforeErase
 * reads the live status and raises the text that comes back.
 */
#include "flashtool/app/power_guard.h"

#include "flashtool/os/refusal_texts.h"

namespace pd {

std::optional<std::string> PowerRefusal(const PowerStatus& status) {
  // Both facts must be known to refuse: on battery, 24 percent is refused, 25 passes, and so does
  // an unknown charge.
  if (status.external != PowerStatus::External::Absent || !status.chargePercent || *status.chargePercent >= kMinimumCharge) {
    return std::nullopt;
  }
  const std::string charge = std::to_string(*status.chargePercent) + "%";
  const std::string minimum = std::to_string(kMinimumCharge) + "%";
  return std::string(kBatteryRefusalText) + ", charged to " + charge +
         ". Erasing the controller's flash can cut the power of its USB-C port, and the PC could switch off with "
         "the controller left erased. Connect the power adapter, or charge the battery to " + minimum +
         " or more, and run again.";
}

void CheckPowerBeforeErase(const Environment& env) {
  if (PowerCheckOverridden()) return;
  if (std::optional<std::string> refusal = PowerRefusal(env.power.Read())) throw wexception(*refusal);
}

}  // namespace pd

namespace pd {

void HoldSleepOffWhile(const Environment& env, const std::function<void()>& operation) {
  // A local object, so the hold lasts until the operation returns or raises.
  const SleepHold hold(env.sleep);
  ReportSleepHold(env.folder, hold.Result());
  operation();
}

}  // namespace pd
