#include "flashtool/os/power.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include "flashtool/os/files.h"
#endif

namespace pd {

PowerSource& SteadyMainsPower() {
  static FixedPower mains(PowerStatus{PowerStatus::External::Connected, std::nullopt});
  return mains;
}

bool PowerCheckOverridden() {
  const char* value = std::getenv(kIgnorePowerVariable);
  return value != nullptr && std::string_view(value) == "1";
}

#ifdef _WIN32

namespace {
// SYSTEM_POWER_STATUS values.
constexpr BYTE kAcOffline = 0;
constexpr BYTE kAcOnline = 1;
constexpr BYTE kBatteryCharging = 8;
constexpr BYTE kNoSystemBattery = 128;
constexpr BYTE kBatteryStatusUnknown = 255;
constexpr BYTE kMaxPercent = 100;  // BatteryLifePercent above it (255: unknown) tells nothing
}  // namespace

PowerStatus ReadWindowsPower(GetPowerStatusFunction getPowerStatus) {
  SYSTEM_POWER_STATUS s{};
  if (!getPowerStatus(&s)) return {};
  PowerStatus status;
  const bool batteryKnown = s.BatteryFlag != kBatteryStatusUnknown;
  const bool battery = batteryKnown && (s.BatteryFlag & kNoSystemBattery) == 0;
  const bool charging = battery && (s.BatteryFlag & kBatteryCharging) != 0;
  if (s.ACLineStatus == kAcOnline || charging) status.external = PowerStatus::External::Connected;
  else if (s.ACLineStatus == kAcOffline) status.external = PowerStatus::External::Absent;
  if (battery && s.BatteryLifePercent <= kMaxPercent) status.chargePercent = s.BatteryLifePercent;
  return status;
}

PowerStatus SystemPower::Read() { return ReadWindowsPower(GetSystemPowerStatus); }

#else

namespace {

// A sysfs attribute holds at most a page; anything larger is no attribute.
constexpr std::size_t kAttributeLimit = 4096;
// More supplies than any PC has; a folder with more is not the kernel's, and tells nothing.
constexpr std::size_t kMaxSupplies = 64;
constexpr const char* kSystemFolder = "/sys/class/power_supply";

// The attribute's text without its line end; none when it is missing, no regular file, larger
// than a page or unreadable (the kernel answers a read of a value it cannot get with an error).
std::optional<std::string> Attribute(const WorkingFolder& supply, const char* name) {
  std::optional<std::string> text = supply.Read(name, kAttributeLimit + 1);
  if (!text || text->size() > kAttributeLimit) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == ' ')) text->pop_back();
  return text;
}

// A whole non-negative decimal number, as the kernel writes them.
std::optional<std::uint64_t> NumberAttribute(const WorkingFolder& supply, const char* name) {
  const std::optional<std::string> text = Attribute(supply, name);
  if (!text || text->empty()) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return value;
}

// What one battery holds: its percentage, and where it gives them, the amounts behind it.
struct Battery {
  std::optional<unsigned> percent;
  std::optional<double> energyNow, energyFull;  // µWh
  std::optional<double> chargeNow, chargeFull;  // µAh
};

unsigned Percent(double now, double full) { return static_cast<unsigned>(std::min(100.0, 100.0 * now / full)); }

// An amount pair (now, full) the battery gives in full, with a full amount above zero.
bool ReadPair(const WorkingFolder& supply, const char* nowName, const char* fullName, std::optional<double>& now,
              std::optional<double>& full) {
  const std::optional<std::uint64_t> n = NumberAttribute(supply, nowName);
  const std::optional<std::uint64_t> f = NumberAttribute(supply, fullName);
  if (!n || !f || *f == 0) return false;
  now = static_cast<double>(*n);
  full = static_cast<double>(*f);
  return true;
}

Battery ReadBattery(const WorkingFolder& supply) {
  Battery b;
  ReadPair(supply, "energy_now", "energy_full", b.energyNow, b.energyFull);
  ReadPair(supply, "charge_now", "charge_full", b.chargeNow, b.chargeFull);
  if (const std::optional<std::uint64_t> capacity = NumberAttribute(supply, "capacity")) {
    b.percent = static_cast<unsigned>(std::min<std::uint64_t>(*capacity, 100));
  } else if (b.energyFull) {
    b.percent = Percent(*b.energyNow, *b.energyFull);
  } else if (b.chargeFull) {
    b.percent = Percent(*b.chargeNow, *b.chargeFull);
  }
  return b;
}

// The charge the batteries hold together: weighed by their full amounts where every battery
// gives them in one unit, else the highest percentage (the most they can hold together). None
// when one battery's charge cannot be told: it may hold anything.
std::optional<unsigned> CombinedCharge(const std::vector<Battery>& batteries) {
  if (batteries.empty()) return std::nullopt;
  for (const Battery& b : batteries) {
    if (!b.percent) return std::nullopt;
  }
  if (batteries.size() == 1) return batteries[0].percent;
  auto weighed = [&](std::optional<double> Battery::*now, std::optional<double> Battery::*full) -> std::optional<unsigned> {
    double nowSum = 0, fullSum = 0;
    for (const Battery& b : batteries) {
      if (!(b.*full)) return std::nullopt;
      nowSum += *(b.*now);
      fullSum += *(b.*full);
    }
    return Percent(nowSum, fullSum);
  };
  if (std::optional<unsigned> p = weighed(&Battery::energyNow, &Battery::energyFull)) return p;
  if (std::optional<unsigned> p = weighed(&Battery::chargeNow, &Battery::chargeFull)) return p;
  unsigned highest = 0;
  for (const Battery& b : batteries) highest = std::max(highest, *b.percent);
  return highest;
}

}  // namespace

PowerStatus ReadPowerSupplies(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};  // no such folder: nothing to tell
  std::vector<std::filesystem::path> supplies;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) return {};
    if (supplies.size() == kMaxSupplies) return {};
    supplies.push_back(it->path());
  }
  if (ec) return {};

  std::size_t externalSupplies = 0, offline = 0;
  bool online = false, charging = false, discharging = false;
  std::vector<Battery> batteries;
  for (const std::filesystem::path& path : supplies) {
    const WorkingFolder supply(path);
    // A peripheral's battery or supply (a wireless mouse's, say) is none of the PC's.
    if (Attribute(supply, "scope") == "Device") continue;
    const std::optional<std::string> type = Attribute(supply, "type");
    if (!type) continue;
    if (*type == "Mains" || type->starts_with("USB")) {
      ++externalSupplies;
      const std::optional<std::uint64_t> state = NumberAttribute(supply, "online");
      if (state && *state != 0) online = true;
      else if (state) ++offline;
    } else if (*type == "Battery") {
      // An empty battery bay keeps its folder; its other values cannot be read.
      if (Attribute(supply, "present") == "0") continue;
      const std::optional<std::string> status = Attribute(supply, "status");
      if (status == "Charging") charging = true;
      else if (status == "Discharging") discharging = true;
      batteries.push_back(ReadBattery(supply));
    }
  }

  PowerStatus status;
  if (online || charging) status.external = PowerStatus::External::Connected;
  else if ((externalSupplies > 0 && offline == externalSupplies) || discharging) status.external = PowerStatus::External::Absent;
  status.chargePercent = CombinedCharge(batteries);
  return status;
}

PowerStatus SystemPower::Read() { return ReadPowerSupplies(kSystemFolder); }

#endif

}  // namespace pd
