// The shipped flash tool (KVOZEROvu.exe, the bytes the package carries) and the package itself
// (pd-update.exe) under Wine, in a prefix where winrt-sim-runtime.dll is registered for the
// tool's runtime classes: the unchanged executables reach the simulated bench of their working
// folder through the platform's own activation, strings and apartments.
//
// Each case runs in a scratch folder; where the simulated-bus tool (KVOZEROvu-sim.exe) can run
// the same folder, both runs must agree: console text, exit code, result files and the requests
// on the wire. The component's bench runs on real time, so time stamps, "Used Time=" and the
// number of erase-status reads while the erase is busy are the only things allowed to differ.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "flashtool/i2c/winrt/winrt_i2c.h"
#include "tests/support/launcher_places.h"
#include "tests/support/process.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/sim_tool_folder.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"

namespace pd::test {
namespace {

constexpr const char* kInUse =
    "Error: Slave address 0x40 on bus SIM\\I2C1 is in use. Please ensure that no other applications are using I2C.\n";

// "Used Time= 1.234000 s" holds whatever the clock said: the figure is not compared.
std::string WithoutUsedTime(const std::string& out) {
  return std::regex_replace(out, std::regex("Used Time= [0-9.]+ s"), "Used Time= <t> s");
}

// The erase-status read and its answer while the erase is busy.
constexpr const char* kBusyStatusRead = "WR FF FF / 1  => FullTransfer 3 : 10";

// A transcript's requests and answers without their time stamps, and with each run of identical
// erase-status reads while the erase is busy (FF 44 answering 01) counted as one: their number
// follows the time the erase takes.
std::vector<std::string> Wire(const std::string& transcript) {
  std::vector<std::string> lines;
  std::istringstream in(transcript);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t blank = line.find(' ');
    std::string request = line.substr(blank == std::string::npos ? 0 : blank + 1);
    if (!lines.empty() && lines.back() == request && request.find(kBusyStatusRead) == 0) continue;
    lines.push_back(request);
  }
  return lines;
}

// One scratch folder with the settings files the launcher brings (and an i2c-sim.ini when
// given), run by the shipped tool and by the simulated-bus tool alike.
struct Bench : SimToolFolder {
  explicit Bench(const std::string& simIni = {}) {
    if (!simIni.empty()) dir.WriteFile("i2c-sim.ini", simIni);
  }
  ProcessResult Shipped(const std::vector<std::string>& args, const std::string& input = {}) const {
    return RunProcess(PD_TOOL_EXE, args, dir.path(), input);
  }
  ProcessResult Simulated(const std::vector<std::string>& args, const std::string& input = {}) const {
    return RunProcess(PD_TOOL_SIM_EXE, args, dir.path(), input);
  }
  std::string File(const char* name) const { return ReadWhole(dir / name); }
  bool Has(const char* name) const { return std::filesystem::exists(dir / name); }
  void Remove(const char* name) const { std::filesystem::remove(dir / name); }
};

// The shipped tool and the simulated-bus tool in the same folder, one after the other, give the
// same console text and exit code (the time figure aside); files the run writes are compared by
// the caller.
void ExpectSameRun(const Bench& bench, const std::vector<std::string>& args, const std::string& input = {},
                   const std::vector<const char*>& files = {}) {
  const ProcessResult simulated = bench.Simulated(args, input);
  std::vector<std::string> simulatedFiles;
  for (const char* f : files) simulatedFiles.push_back(bench.File(f));
  for (const char* f : files) bench.Remove(f);
  const ProcessResult shipped = bench.Shipped(args, input);
  EXPECT_EQ(shipped.ExitCode, simulated.ExitCode);
  EXPECT_EQ(WithoutUsedTime(shipped.Out), WithoutUsedTime(simulated.Out));
  EXPECT_EQ(shipped.Err, simulated.Err);
  for (std::size_t i = 0; i < files.size(); ++i) {
    EXPECT_TRUE(bench.Has(files[i])) << files[i];
    EXPECT_EQ(bench.File(files[i]), simulatedFiles[i]) << files[i];
  }
}

TEST(ShippedTool, ListsNoneOneAndTwoControllersAsTheSimulatedBusToolDoes) {
  const struct {
    const char* name;
    std::string ini;
    std::string out;
  } cases[] = {
      {"none", "[sim]\n", "There are no I2C controllers on this system.\n"},
      {"one (the default bench)", "", "  FriendlyName DeviceId\n          I2C1 SIM\\I2C1\n"},
      {"two: a blank in one name, a character outside ASCII in the other",
       "[controller Bus A]\nid = ACPI\\BUS-A\n[controller Контроллер]\nid = ACPI\\BUS-Ж\n",
       "  FriendlyName DeviceId\n         Bus A ACPI\\BUS-A\n    Контроллер ACPI\\BUS-Ж\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bench bench(c.ini);
    const ProcessResult r = bench.Shipped({"-list"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, kLauncherSettingsEcho + c.out);
    EXPECT_EQ(r.Err, "");
    ExpectSameRun(bench, {"-list"});
  }
}

TEST(ShippedTool, OpensTheShellByFriendlyNameForAWriteReadAndInfo) {
  const Bench bench(
      "[controller I2C1]\n[controller Bus A]\nid = ACPI\\BUS-A\n[device Bus A 0x40]\n");
  const std::string input = "writeread { FF C0 } 4\ninfo\nquit\n";
  const ProcessResult r = bench.Shipped({"0x40", "Bus A", "a", "b", "c", "d"}, input);
  EXPECT_EQ(r.ExitCode, 0);
  // The chip id, read on Bus A, and the connection as info shows it.
  EXPECT_NE(r.Out.find(">  6d 27 0 0\n"), std::string::npos) << r.Out;
  EXPECT_NE(r.Out.find("DeviceId: ACPI\\BUS-A\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n"),
            std::string::npos)
      << r.Out;
  EXPECT_EQ(r.Err, "");
  ExpectSameRun(bench, {"0x40", "Bus A", "a", "b", "c", "d"}, input);
}

TEST(ShippedTool, MaintenanceOperationsAgreeWithTheSimulatedBusTool) {
  const std::vector<std::uint8_t> image = PackageLikeImage(8 * 1024 - 100);
  const struct {
    const char* name;
    std::string device;  // keys of the device section
    std::vector<std::string> args;
    std::vector<const char*> files;
    std::string expected;  // a line the shipped tool's output holds
  } cases[] = {
      {"V", "", {"0x40", "1", "V"}, {"Fwver.txt"}, "Check Fw version\n"},
      {"E", "", {"0x40", "1", "E"}, {}, "Exit TCPC Mode!!\n"},
      {"E against a NAK", "fault = nack always\n", {"0x40", "1", "E"}, {}, "Exit TCPC Mode!!\n"},
      {"manual command", "", {"0x40", "1", "W", "2", "4", "FF", "C0"}, {"ManualRead.bin"}, "Manual CMD!!\n"},
      {"C", "", {"0x40", "1", "C"}, {}, "Chip Erase Success!!"},
      {"L", "", {"0x40", "1", "load.bin", "8", "L"}, {"load.bin"}, "Complete!!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bench bench("[controller I2C1]\n[device I2C1 0x40]\nflash-size = 8192\nimage = fw.bin\n" + c.device);
    bench.dir.WriteFile("fw.bin", AsText(image));
    const ProcessResult r = bench.Shipped(c.args);
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_NE(r.Out.find(c.expected), std::string::npos) << r.Out;
    for (const char* f : c.files) EXPECT_TRUE(bench.Has(f)) << f;
    if (std::string(c.name) == "L") {
      // The read-back is the flash: the image, FF beyond it.
      std::string flash(image.begin(), image.end());
      flash.resize(8192, '\xFF');
      EXPECT_EQ(bench.File("load.bin"), flash);
    }
    for (const char* f : c.files) bench.Remove(f);
    ExpectSameRun(bench, c.args, {}, c.files);
  }
}

TEST(ShippedTool, FullUpdatePassesWithTheSimulatedBusToolsRequestsOnTheWire) {
  const std::vector<std::uint8_t> image = PackageLikeImage(4 * 1024 - 10);
  const Bench bench("[sim]\ntranscript = wire.log\n[controller I2C1]\n[device I2C1 0x40]\n");
  bench.dir.WriteFile("fw.bin", AsText(image));
  const std::vector<std::string> args{"0x40", "1", "fw.bin", "W"};

  const ProcessResult simulated = bench.Simulated(args);
  const std::string simulatedWire = bench.File("wire.log");
  ASSERT_EQ(bench.File("LogResult.txt"), "PASS\r\n");
  bench.Remove("LogResult.txt");
  bench.Remove("wire.log");

  const ProcessResult shipped = bench.Shipped(args);
  EXPECT_EQ(shipped.ExitCode, 0);
  EXPECT_EQ(bench.File("LogResult.txt"), "PASS\r\n");
  EXPECT_EQ(WithoutUsedTime(shipped.Out), WithoutUsedTime(simulated.Out));
  EXPECT_EQ(shipped.Err, simulated.Err);
  EXPECT_EQ(Wire(bench.File("wire.log")), Wire(simulatedWire));
}

TEST(ShippedTool, FullUpdateWithANakDuringVerifyFails) {
  const std::vector<std::uint8_t> image = PackageLikeImage(4 * 1024 - 10);
  // With an erase of 1 ms (a few status reads whatever the machine's speed), transfer 200 lies
  // in the verify of this image (transfers 182 to 227 when the erase took seven reads).
  const Bench bench("[controller I2C1]\n[device I2C1 0x40]\nerase-ms = 1\nfault = nack from 200\n");
  bench.dir.WriteFile("fw.bin", AsText(image));
  const ProcessResult r = bench.Shipped({"0x40", "1", "fw.bin", "W"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(bench.File("LogResult.txt"), "FAIL\r\n");
  EXPECT_NE(r.Out.find("Verify fail at"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Out.find("Programming signature!!"), std::string::npos) << r.Out;
}

TEST(ShippedTool, AnAddressInUseAndAFailedEnumerationEndWithTheirErrors) {
  {
    SCOPED_TRACE("the platform answers with no device");
    const Bench bench("[controller I2C1]\nin-use = 0x40\n[device I2C1 0x40]\n");
    const ProcessResult r = bench.Shipped({"0x40", "1", "V"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, kInUse);
    ExpectSameRun(bench, {"0x40", "1", "V"});
  }
  {
    SCOPED_TRACE("the opening ends with a sharing violation");
    const ScopedVariable error("PD_SIM_RUNTIME_OPEN_ERROR", "0x80070020");
    const Bench bench;
    const ProcessResult r = bench.Shipped({"0x40", "1", "V"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, kLauncherSettingsEcho + "Check Fw version\n");
    EXPECT_EQ(r.Err, kInUse);
  }
  {
    SCOPED_TRACE("the enumeration ends with access denied");
    const ScopedVariable error("PD_SIM_RUNTIME_ENUMERATION_ERROR", "0x80070005");
    const Bench bench;
    // The code's text is the system's (Wine's differ from Windows'): the tool's own mapping of
    // the code gives the line expected.
    const std::string expected = std::string("Error: ") + winrt::PlatformError(static_cast<HRESULT>(0x80070005)).what() + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"-list"}, std::vector<std::string>{"0x40", "1", "V"}}) {
      const ProcessResult r = bench.Shipped(args);
      EXPECT_EQ(r.ExitCode, 1);
      EXPECT_EQ(r.Err, expected);
    }
  }
  {
    SCOPED_TRACE("a bench that cannot be read");
    const Bench bench("[device I2C9 0x40]\n");
    const ProcessResult r = bench.Shipped({"0x40", "1", "V"});
    EXPECT_EQ(r.ExitCode, 1);
    const std::string last =
        std::string("Error: ") + winrt::PlatformError(HRESULT_FROM_WIN32(ERROR_INVALID_DATA)).what() + "\n";
    ASSERT_GE(r.Err.size(), last.size());
    EXPECT_EQ(r.Err.substr(r.Err.size() - last.size()), last) << r.Err;
    EXPECT_NE(r.Err.find("i2c-sim.ini"), std::string::npos) << r.Err;  // the component says why
  }
}

std::vector<std::string> FolderContents(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ShippedPackage, UpdatesTheVirtualControllerAndCleansUp) {
  {
    SCOPED_TRACE("PASS, confirmed, recorded and logged");
    const TempDir dir;
    // The controller keeps its flash between the tool's runs, for the confirmation after the update.
    dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n");
    const LauncherPlaces pc;
    const ProcessResult r = pc.Run(PD_LAUNCHER_EXE, {}, dir.path());
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Programming signature!!"), std::string::npos) << r.Out;
    EXPECT_TRUE(r.Out.ends_with("\nConfirmed: the controller runs the new firmware 0.04\n")) << r.Out;
    EXPECT_EQ(FolderContents(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "pd-state.bin"}));
    EXPECT_EQ(LauncherPlaces::RecordValue("FirmwareVersion"), "REG_SZ    0.04");
    const std::string log = ReadWhole(LauncherPlaces::LogFolder() / "pd-update.log");
    EXPECT_NE(log.find("\ncontroller before: 0.03\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\ncontroller after: 0.04\n"), std::string::npos) << log;
    // The shipped tool held sleep off for the flash: Wine 8 has no power request to give
    // (PowerCreateRequest fails with 120), and answers SetThreadExecutionState.
    EXPECT_NE(log.find("\nsleep: held off by the thread's execution state (system required; PowerCreateRequest failed "
                       "(error 120))\n"),
              std::string::npos)
        << log;
    std::size_t recordings = 0;
    for (const std::string& name : FolderContents(LauncherPlaces::LogFolder())) recordings += name.ends_with(".rec");
    EXPECT_EQ(recordings, 1u);
  }
  {
    SCOPED_TRACE("FAIL: a NAK during verify");
    const TempDir dir;
    // With an erase of 1 ms, the 57 blocks are verified by transfers 2301 to 2982 (give or take
    // the few status reads of the erase).
    dir.WriteFile("i2c-sim.ini", "[controller I2C1]\n[device I2C1 0x40]\nerase-ms = 1\nfault = nack from 2600\n");
    const ProcessResult r = LauncherPlaces().Run(PD_LAUNCHER_EXE, {}, dir.path());
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    EXPECT_NE(r.Out.find("Verify fail at"), std::string::npos) << r.Out;
    EXPECT_EQ(FolderContents(dir.path()), std::vector<std::string>{"i2c-sim.ini"});
  }
}

}  // namespace
}  // namespace pd::test
