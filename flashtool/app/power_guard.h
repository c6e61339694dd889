// The power check before an erase. The controller being updated negotiates the PC's power over
// its USB-C port, and that power can drop from the erase until the reset; a PC that then runs
// on a nearly empty battery can switch off with the controller erased. So the operations that
// erase (W and C) refuse to start, before their first transfer, on battery power below
// kMinimumCharge. With external power, enough charge, no battery, or a state the system cannot
// tell, they go on and this prints nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "flashtool/run/run.h"

namespace pd {

// Percent of charge below which an erase on battery power is refused.
inline constexpr unsigned kMinimumCharge = 25;

// The refusal's message (without "Error: ") when the state calls for one; none when the erase
// may go on.
std::optional<std::string> PowerRefusal(const PowerStatus& status);

// Raises wexception with the refusal, unless the user has overridden the check
// (PD_UPDATE_IGNORE_POWER=1, see PowerCheckOverridden); then the system is not even asked.
void CheckPowerBeforeErase(const Environment& env);

// Runs an operation that erases with the PC's sleep and shutdown held off (env.sleep), from
// before its first transfer until it has returned (the controller reset) or raised; the hold is
// asked for before the first transfer, so that no round trip to the system falls between two
// commands of the controller. Whether it was held goes to the launcher's report
// (ReportSleepHold); the operation runs either way, and nothing is printed.
void HoldSleepOffWhile(const Environment& env, const std::function<void()>& operation);

}  // namespace pd
