// The PC's power state as the system tells it: whether external power (a power adapter, a USB
// charger) is connected, and how much charge the system's batteries hold. The only owner of
// the platform's power interfaces (Windows: GetSystemPowerStatus; Linux: the kernel's
// power_supply class in sysfs); what the tool makes of the state is decided above this layer.
// Every reading passes through the PowerSource seam, so a bench or a test can stand in.
#pragma once

#include <filesystem>
#include <optional>

#ifdef _WIN32
struct _SYSTEM_POWER_STATUS;  // the platform's, from <windows.h>
#endif

namespace pd {

struct PowerStatus {
  enum class External {
    Unknown,    // the system cannot tell
    Connected,  // a power adapter or charger feeds the PC (a charging battery counts as one)
    Absent,     // the PC runs on its battery
  };
  External external = External::Unknown;
  // The charge the system's batteries hold together, 0 to 100 %. Where the system gives only
  // each battery's percentage and not its size, the highest of them: the most they can hold
  // together. None when there is no battery or its charge cannot be told.
  std::optional<unsigned> chargePercent;

  bool operator==(const PowerStatus&) const = default;
};

class PowerSource {
 public:
  virtual ~PowerSource() = default;
  // Asks the system each time; never raises (a state it cannot read is Unknown / no charge).
  virtual PowerStatus Read() = 0;
};

// The machine's own power state.
class SystemPower final : public PowerSource {
 public:
  PowerStatus Read() override;
};

// A power state that does not change: a bench's, or what runs without a system to ask get.
class FixedPower final : public PowerSource {
 public:
  explicit FixedPower(PowerStatus status) : status_(status) {}
  PowerStatus Read() override { return status_; }

 private:
  PowerStatus status_;
};

// Mains power and no battery, the same for every reading: the power of runs that name no
// source (tests, benches).
PowerSource& SteadyMainsPower();

// True when the environment variable PD_UPDATE_IGNORE_POWER holds exactly "1": the user
// overrides the power check on purpose. Any other value, or none, is no override.
inline constexpr const char* kIgnorePowerVariable = "PD_UPDATE_IGNORE_POWER";
bool PowerCheckOverridden();

#ifdef _WIN32
// The state from GetSystemPowerStatus, or from the function given in its place.
using GetPowerStatusFunction = int(__stdcall*)(_SYSTEM_POWER_STATUS*);
PowerStatus ReadWindowsPower(GetPowerStatusFunction getPowerStatus);
#else
// The state from a power_supply class folder (/sys/class/power_supply): one folder per supply,
// each read through its `type`, `scope`, `online` (Mains, USB), `present`, `status`, `capacity`
// and `energy_now`/`energy_full` or `charge_now`/`charge_full` (Battery). Each file is read only
// when it is a regular file and only up to a page (what a sysfs attribute holds at most); a
// larger one counts as unreadable.
PowerStatus ReadPowerSupplies(const std::filesystem::path& folder);
#endif

}  // namespace pd
