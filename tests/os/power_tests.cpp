// The PC's power state as each system tells it: Linux's power_supply folders (a fake tree),
// Windows' GetSystemPowerStatus (through its seam), and the override variable.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "flashtool/os/power.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pd::test {
namespace {

using External = PowerStatus::External;

std::string Describe(const PowerStatus& s) {
  const char* external = s.external == External::Connected ? "connected" : s.external == External::Absent ? "absent" : "unknown";
  return std::string(external) + ", charge " + (s.chargePercent ? std::to_string(*s.chargePercent) : std::string("none"));
}

TEST(PowerOverride, OnlyTheValueOneOverrides) {
  {
    const ScopedVariable v(kIgnorePowerVariable, "1");
    EXPECT_TRUE(PowerCheckOverridden());
  }
  EXPECT_FALSE(PowerCheckOverridden());  // unset
  for (const char* value : {"0", "yes", "true", " 1", "1 ", "01", "11", "2"}) {
    SCOPED_TRACE(value);
    const ScopedVariable v(kIgnorePowerVariable, value);
    EXPECT_FALSE(PowerCheckOverridden());
  }
}

#ifdef _WIN32

// The values GetSystemPowerStatus gives, for the stand-in to hand back.
SYSTEM_POWER_STATUS g_status;
BOOL g_succeeds = TRUE;

BOOL WINAPI FakeGetSystemPowerStatus(LPSYSTEM_POWER_STATUS status) {
  if (!g_succeeds) return FALSE;
  *status = g_status;
  return TRUE;
}

TEST(WindowsPower, ReadsLineBatteryFlagsAndPercent) {
  struct Case {
    const char* what;
    BYTE ac, flag, percent;
    PowerStatus expected;
  };
  const Case cases[] = {
      {"plugged in", 1, 1, 80, {External::Connected, 80u}},
      {"on battery, low", 0, 2, 24, {External::Absent, 24u}},
      {"on battery, medium (no flag)", 0, 0, 50, {External::Absent, 50u}},
      {"on battery, critical", 0, 2 | 4, 3, {External::Absent, 3u}},
      {"charging while the line reads offline", 0, 8 | 2, 20, {External::Connected, 20u}},
      {"desktop: no system battery", 1, 128, 255, {External::Connected, std::nullopt}},
      {"no system battery, line offline", 0, 128, 255, {External::Absent, std::nullopt}},
      {"battery state unknown", 0, 255, 10, {External::Absent, std::nullopt}},
      {"percent unknown", 0, 2, 255, {External::Absent, std::nullopt}},
      {"percent out of range", 0, 1, 101, {External::Absent, std::nullopt}},
      {"line unknown", 255, 2, 10, {External::Unknown, 10u}},
      {"line unknown, charging", 255, 8, 10, {External::Connected, 10u}},
      {"line status out of range", 7, 1, 90, {External::Unknown, 90u}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_succeeds = TRUE;
    g_status = SYSTEM_POWER_STATUS{};
    g_status.ACLineStatus = c.ac;
    g_status.BatteryFlag = c.flag;
    g_status.BatteryLifePercent = c.percent;
    EXPECT_EQ(Describe(ReadWindowsPower(FakeGetSystemPowerStatus)), Describe(c.expected));
  }
  // A call that fails tells nothing.
  g_succeeds = FALSE;
  EXPECT_EQ(ReadWindowsPower(FakeGetSystemPowerStatus), PowerStatus{});
}

#else

// A power_supply class folder of our own: one folder per supply, one file per attribute.
struct FakeSupplies {
  void Add(const std::string& name, const std::map<std::string, std::string>& attributes) const {
    std::filesystem::create_directories(dir / name);
    for (const auto& [key, value] : attributes) dir.WriteFile(name + "/" + key, value + "\n");
  }
  PowerStatus Read() const { return ReadPowerSupplies(dir.path()); }
  TempDir dir;
};

const std::map<std::string, std::string> kMainsOnline = {{"type", "Mains"}, {"online", "1"}};
const std::map<std::string, std::string> kMainsOffline = {{"type", "Mains"}, {"online", "0"}};

std::map<std::string, std::string> Battery(const std::string& capacity, const std::string& status = "Discharging") {
  return {{"type", "Battery"}, {"present", "1"}, {"status", status}, {"capacity", capacity}, {"scope", "System"}};
}

TEST(LinuxPower, MainsAndUsbSuppliesTellWhetherExternalPowerIsConnected) {
  {
    FakeSupplies s;
    EXPECT_EQ(Describe(s.Read()), "unknown, charge none");  // an empty class: nothing to tell
  }
  {
    FakeSupplies s;
    s.Add("AC", kMainsOnline);
    s.Add("BAT0", Battery("10", "Not charging"));
    EXPECT_EQ(Describe(s.Read()), "connected, charge 10");
  }
  {
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", Battery("10", "Unknown"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 10");
  }
  {
    // A USB-C charger: the port's supply is online while the mains adapter is not.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("ucsi-source-psy-USBC000:001", {{"type", "USB"}, {"online", "1"}, {"scope", "System"}});
    s.Add("BAT0", Battery("10", "Not charging"));
    EXPECT_EQ(Describe(s.Read()), "connected, charge 10");
  }
  {
    // Older kernels name the USB kinds apart; "online" 2 is online too.
    FakeSupplies s;
    s.Add("usb-c", {{"type", "USB_PD"}, {"online", "2"}});
    s.Add("BAT0", Battery("10", "Discharging"));
    EXPECT_EQ(Describe(s.Read()), "connected, charge 10");
  }
  {
    // No mains supply shown at all: the battery's status tells.
    FakeSupplies s;
    s.Add("BAT0", Battery("10", "Discharging"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 10");
    s.Add("BAT0", Battery("10", "Charging"));
    EXPECT_EQ(Describe(s.Read()), "connected, charge 10");
    s.Add("BAT0", Battery("10", "Unknown"));
    EXPECT_EQ(Describe(s.Read()), "unknown, charge 10");
  }
  {
    // A charging battery outweighs a mains supply that reads offline.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", Battery("10", "Charging"));
    EXPECT_EQ(Describe(s.Read()), "connected, charge 10");
  }
  {
    // A desktop: mains, no battery.
    FakeSupplies s;
    s.Add("AC", kMainsOnline);
    EXPECT_EQ(Describe(s.Read()), "connected, charge none");
  }
  {
    // A peripheral's battery (a wireless mouse's) and its charger are none of the PC's.
    FakeSupplies s;
    s.Add("AC", kMainsOnline);
    s.Add("hidpp_battery_0", {{"type", "Battery"}, {"scope", "Device"}, {"status", "Discharging"}, {"capacity", "5"}});
    EXPECT_EQ(Describe(s.Read()), "connected, charge none");
    FakeSupplies t;
    t.Add("AC", kMainsOffline);
    t.Add("hid-usb", {{"type", "USB"}, {"scope", "Device"}, {"online", "1"}});
    t.Add("BAT0", Battery("10"));
    EXPECT_EQ(Describe(t.Read()), "absent, charge 10");
  }
}

TEST(LinuxPower, TwoBatteriesGiveWhatTheyHoldTogether) {
  {
    // Weighed by their full energy: 5 + 20 of 50 + 20 Wh is 35 %, not the mean of 10 and 100.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    auto bat0 = Battery("10");
    bat0["energy_now"] = "5000000";
    bat0["energy_full"] = "50000000";
    auto bat1 = Battery("100");
    bat1["energy_now"] = "20000000";
    bat1["energy_full"] = "20000000";
    s.Add("BAT0", bat0);
    s.Add("BAT1", bat1);
    EXPECT_EQ(Describe(s.Read()), "absent, charge 35");
  }
  {
    // Batteries that count in charge (µAh) instead: 1 + 1 of 4 + 4 Ah is 25 %.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "1000000"}, {"charge_full", "4000000"}});
    s.Add("BAT1", {{"type", "Battery"}, {"status", "Discharging"}, {"charge_now", "1000000"}, {"charge_full", "4000000"}});
    EXPECT_EQ(Describe(s.Read()), "absent, charge 25");
  }
  {
    // Percentages alone do not say the batteries' sizes: together they hold at most the
    // highest of them.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", Battery("10"));
    s.Add("BAT1", Battery("20"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 20");
    s.Add("BAT1", Battery("30"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 30");
  }
  {
    // One battery with energies, the other with its percentage alone: no common weight.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    auto bat0 = Battery("10");
    bat0["energy_now"] = "5000000";
    bat0["energy_full"] = "50000000";
    s.Add("BAT0", bat0);
    s.Add("BAT1", Battery("15"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 15");
  }
  {
    // An empty second bay keeps its folder; it holds nothing and is not counted.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", Battery("10"));
    s.Add("BAT1", {{"type", "Battery"}, {"present", "0"}});
    EXPECT_EQ(Describe(s.Read()), "absent, charge 10");
  }
  {
    // A battery without a capacity gives its charge through its energies.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", {{"type", "Battery"}, {"status", "Discharging"}, {"energy_now", "12000000"}, {"energy_full", "60000000"}});
    EXPECT_EQ(Describe(s.Read()), "absent, charge 20");
  }
  {
    // A battery that is there but tells no charge at all may hold anything: the charge of the
    // two cannot be told, although the other one is nearly empty.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", Battery("10"));
    s.Add("BAT1", {{"type", "Battery"}, {"present", "1"}, {"status", "Unknown"}});
    EXPECT_EQ(Describe(s.Read()), "absent, charge none");
  }
  {
    // A capacity above 100 (a gauge out of calibration) is a full battery.
    FakeSupplies s;
    s.Add("BAT0", Battery("104"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 100");
  }
}

TEST(LinuxPower, UnreadableOrHostileFilesTellNothing) {
  {
    // Unreadable capacity: a folder, a FIFO with no writer (must not block), a link to an
    // endless device, text, a negative number.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    auto bat = Battery("0");
    bat.erase("capacity");
    s.Add("BAT0", bat);
    const std::filesystem::path capacity = s.dir / "BAT0/capacity";
    std::filesystem::create_directory(capacity);
    EXPECT_EQ(Describe(s.Read()), "absent, charge none");
    std::filesystem::remove(capacity);
    ASSERT_EQ(::mkfifo(capacity.c_str(), 0600), 0);
    EXPECT_EQ(Describe(s.Read()), "absent, charge none");
    std::filesystem::remove(capacity);
    std::filesystem::create_symlink("/dev/zero", capacity);
    EXPECT_EQ(Describe(s.Read()), "absent, charge none");
    std::filesystem::remove(capacity);
    for (const char* text : {"ten", "-5", "", "10 %", "99999999999999999999999"}) {
      SCOPED_TRACE(text);
      s.dir.WriteFile("BAT0/capacity", text);
      EXPECT_EQ(Describe(s.Read()), "absent, charge none");
    }
    s.dir.WriteFile("BAT0/capacity", "10");  // without a line end
    EXPECT_EQ(Describe(s.Read()), "absent, charge 10");
  }
  {
    // A 1 GB (sparse) file where capacity belongs is no attribute: only a page and a byte of it
    // is read, and it counts as unreadable.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", Battery("10"));
    const std::filesystem::path capacity = s.dir / "BAT0/capacity";
    std::filesystem::resize_file(capacity, 1ull << 30);
    EXPECT_EQ(Describe(s.Read()), "absent, charge none");
  }
  {
    // Mains whose online cannot be read: whether the PC runs on battery is unknown, unless the
    // battery says it discharges.
    FakeSupplies s;
    s.Add("AC", {{"type", "Mains"}});
    std::filesystem::create_directory(s.dir / "AC/online");
    s.Add("BAT0", Battery("10", "Not charging"));
    EXPECT_EQ(Describe(s.Read()), "unknown, charge 10");
    s.Add("BAT0", Battery("10", "Discharging"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 10");
  }
  {
    // Entries that are no supply folders, and a supply without a type, are passed over.
    FakeSupplies s;
    s.dir.WriteFile("stray", "Battery\n");
    s.Add("odd", {{"capacity", "1"}});
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", Battery("40"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 40");
  }
  {
    // The kernel links each supply's folder from the class folder.
    FakeSupplies s;
    TempDir devices;
    std::filesystem::create_directories(devices / "ACPI0003:00/power_supply/AC");
    devices.WriteFile("ACPI0003:00/power_supply/AC/type", "Mains\n");
    devices.WriteFile("ACPI0003:00/power_supply/AC/online", "0\n");
    std::filesystem::create_directory_symlink(devices / "ACPI0003:00/power_supply/AC", s.dir / "AC");
    s.Add("BAT0", Battery("12", "Unknown"));
    EXPECT_EQ(Describe(s.Read()), "absent, charge 12");
  }
  {
    // A folder of more supplies than any PC has is not the kernel's.
    FakeSupplies s;
    s.Add("AC", kMainsOffline);
    s.Add("BAT0", Battery("10"));
    for (int i = 0; i < 64; ++i) s.Add("extra" + std::to_string(i), {{"type", "Unknown"}});
    EXPECT_EQ(Describe(s.Read()), "unknown, charge none");
  }
  // No such folder, or a file in its place.
  TempDir dir;
  dir.WriteFile("file", "");
  EXPECT_EQ(ReadPowerSupplies(dir / "missing"), PowerStatus{});
  EXPECT_EQ(ReadPowerSupplies(dir / "file"), PowerStatus{});
}

#endif

}  // namespace
}  // namespace pd::test
