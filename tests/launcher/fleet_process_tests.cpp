// The built launcher on a PC of a fleet: the new firmware confirmed running, the record a
// deployment engine's detection rule reads, one log block per run with the update's recording
// beside it, one run at a time. Each run has a PC of its own (see launcher_places.h).
#include <gtest/gtest.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_places.h"
#include "tests/support/process.h"
#include "tests/support/sim_tool_folder.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

namespace fs = std::filesystem;

std::string Bench(const std::string& faults = {}) {
  return "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n" + faults;
}

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

#ifndef _WIN32
std::vector<std::string> Recordings(const LauncherPlaces& pc) {
  std::vector<std::string> names;
  if (!fs::is_directory(pc.Log() / "pd-update")) return names;
  for (const std::string& name : Listing(pc.Log() / "pd-update"))
    if (name.ends_with(".rec")) names.push_back(name);
  return names;
}

TEST(FleetProcess, UpdateFromOlderFirmwareIsConfirmedRecordedAndLogged) {
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", Bench());
  LauncherPlaces pc;
  const ProcessResult r = pc.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Out.ends_with(" s\nConfirmed: the controller runs the new firmware 0.04\n")) << r.Out;
  EXPECT_EQ(r.Err, "Start Flash\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "pd-state.bin"}));

  const std::string record = ReadWhole(pc.Lib() / "pd-update" / "firmware-version");
  EXPECT_TRUE(std::regex_match(record, std::regex("FirmwareVersion=0\\.04\nUpdatedAt=20[0-9]{2}-[01][0-9]-[0-3][0-9]T"
                                                  "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z\nPackageVersion=" PD_PACKAGE_VERSION
                                                  "\n")))
      << record;

  const std::string log = ReadWhole(pc.Log() / "pd-update" / "pd-update.log");
  for (const char* line : {"\ncontroller before: 0.03\n", "\nimage version: 0.04\n", "\ncontroller after: 0.04\n",
                           "\nverdict: PASS\n", "\nconfirmation: confirmed\n", "\ntool exit code: 0\n",
                           "\nexit code: 0\n", "\nbus: simulated\n"})
    EXPECT_TRUE(Has(log, line)) << line << " in\n" << log;
  EXPECT_TRUE(Has(log, "\nrecord: removed before the update, written to " +
                           (pc.Lib() / "pd-update" / "firmware-version").string() + "\n"))
      << log;
  const std::vector<std::string> kept = Recordings(pc);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_TRUE(Has(log, "\nrecording: " + (pc.Log() / "pd-update" / kept[0]).string() + "\n")) << log;
  const std::string recording = ReadWhole(pc.Log() / "pd-update" / kept[0]);
  EXPECT_TRUE(recording.starts_with("# run: KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W | "))
      << recording.substr(0, 200);
  EXPECT_TRUE(Has(recording, " W FF D1 01 "));

  // The same PC again: the firmware is current, the update runs all the same, a second block
  // and a second recording.
  const ProcessResult again = pc.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  EXPECT_EQ(again.ExitCode, 0);
  const std::string both = ReadWhole(pc.Log() / "pd-update" / "pd-update.log");
  EXPECT_TRUE(both.starts_with(log));
  EXPECT_TRUE(Has(both.substr(log.size()), "\ncontroller before: 0.04\n"));
}

// PASS with a controller that then does not run the image: exit code 1, no record.
TEST(FleetProcess, FirmwareThatDoesNotStartOrReportsAnotherVersionIsNotConfirmed) {
  struct Case {
    const char* fault;
    const char* line;
    const char* confirmation;
    const char* after;
  };
  const Case cases[] = {
      {"fault = no-restart\n", "Not confirmed: the controller's firmware did not start after the update\n",
       "failed: Fw not started: register 1A read 00 after 50 polls", "firmware not started"},
      {"fault = stale-version\n", "Not confirmed: the controller reports firmware 0.03 after the update, not 0.04\n",
       "failed: Fw version mismatch: the controller runs 0.03, the image holds 0.04", "0.03"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    TempDir dir;
    dir.WriteFile("i2c-sim.ini", Bench(c.fault));
    LauncherPlaces pc;
    const ProcessResult r = pc.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(Has(r.Out, "Programming signature!!\n"));
    EXPECT_TRUE(r.Out.ends_with(std::string(" s\n") + c.line)) << r.Out;
    EXPECT_FALSE(fs::exists(pc.Lib() / "pd-update" / "firmware-version"));
    const std::string log = ReadWhole(pc.Log() / "pd-update" / "pd-update.log");
    EXPECT_TRUE(Has(log, std::string("\nconfirmation: ") + c.confirmation + "\n")) << log;
    EXPECT_TRUE(Has(log, std::string("\ncontroller after: ") + c.after + "\n")) << log;
    EXPECT_TRUE(Has(log, "\nverdict: PASS\n"));
    EXPECT_TRUE(Has(log, "\nrecord: removed before the update, not written (no confirmed update)\n")) << log;
    EXPECT_TRUE(Has(log, "\nexit code: 1\n"));
  }
}

// A second launcher while one runs on the same PC: it ends at once, before it writes anything.
TEST(FleetProcess, SecondRunWhileOneRunsEndsWithTheRetryCode) {
  TempDir first, second;
  // The real-time clock and a slow erase keep the first run busy.
  first.WriteFile("i2c-sim.ini", "[sim]\nclock = real\n[controller I2C1]\n[device I2C1 0x40]\nerase-ms = 1500\n");
  second.WriteFile("notes.txt", "mine");
  const LauncherPlaces pc;
  const pid_t pid = pc.Start(PD_LAUNCHER_SIM_EXE, first.path(), first / "stdout");
  ASSERT_GE(pid, 0);
  EXPECT_TRUE(LauncherPlaces::WaitForText(first / "stdout", "Start Erase All!"));

  const ProcessResult r = pc.Run(PD_LAUNCHER_SIM_EXE, {}, second.path());
  EXPECT_EQ(r.ExitCode, 75);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Another run of the update package is in progress on this PC: try again once it has ended\n");
  EXPECT_EQ(Listing(second.path()), std::vector<std::string>{"notes.txt"});

  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  // Only the first run's block: the second wrote none.
  const std::string log = ReadWhole(pc.Log() / "pd-update" / "pd-update.log");
  EXPECT_EQ(log.find("=== pd-update run\n", 1), std::string::npos) << log;
  EXPECT_TRUE(log.starts_with("=== pd-update run\n")) << log;
  // Once it has ended, the next run goes ahead.
  second.WriteFile("i2c-sim.ini", Bench());
  EXPECT_EQ(pc.Run(PD_LAUNCHER_SIM_EXE, {}, second.path()).ExitCode, 0);
}

// A log folder that cannot be made: one line, after the update's own text; the outcome stays.
TEST(FleetProcess, LogThatCannotBeWrittenChangesNothingButOneLine) {
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", Bench());
  LauncherPlaces pc;
  std::ofstream(pc.Log() / "pd-update") << "a file where the folder belongs";
  const ProcessResult r = pc.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_TRUE(r.Out.ends_with("Confirmed: the controller runs the new firmware 0.04\n"));
  EXPECT_EQ(r.Err, "Start Flash\nCannot keep the log of this run: \"" + (pc.Log() / "pd-update").string() +
                       "\" is not a folder\n");
  EXPECT_TRUE(fs::exists(pc.Lib() / "pd-update" / "firmware-version"));
}
#else

std::string LogText() { return ReadWhole(LauncherPlaces::LogFolder() / "pd-update.log"); }

TEST(FleetProcess, UpdateFromOlderFirmwareIsConfirmedRecordedAndLogged) {
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", Bench());
  LauncherPlaces pc;
  const ProcessResult r = pc.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(r.Out.ends_with(" s\nConfirmed: the controller runs the new firmware 0.04\n")) << r.Out;
  EXPECT_EQ(r.Err, "Start Flash\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "pd-state.bin"}));

  EXPECT_EQ(LauncherPlaces::RecordValue("FirmwareVersion"), "REG_SZ    0.04");
  EXPECT_EQ(LauncherPlaces::RecordValue("PackageVersion"), "REG_SZ    " PD_PACKAGE_VERSION);
  EXPECT_TRUE(std::regex_match(LauncherPlaces::RecordValue("UpdatedAt"),
                               std::regex("REG_SZ    20[0-9]{2}-[01][0-9]-[0-3][0-9]T[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z")))
      << LauncherPlaces::RecordValue("UpdatedAt");

  const std::string log = LogText();
  for (const char* line : {"\ncontroller before: 0.03\n", "\nimage version: 0.04\n", "\ncontroller after: 0.04\n",
                           "\nverdict: PASS\n", "\nconfirmation: confirmed\n", "\nexit code: 0\n",
                           "\nrecord: written to HKLM\\SOFTWARE\\" PD_COMPANY_NAME "\\" PD_PRODUCT_NAME "\n"})
    EXPECT_TRUE(Has(log, line)) << line << " in\n" << log;
  std::vector<std::string> recordings;
  for (const std::string& name : Listing(LauncherPlaces::LogFolder()))
    if (name.ends_with(".rec")) recordings.push_back(name);
  ASSERT_EQ(recordings.size(), 1u);
  const std::string recording = ReadWhole(LauncherPlaces::LogFolder() / recordings[0]);
  EXPECT_TRUE(recording.starts_with("# run: KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W | "))
      << recording.substr(0, 200);
}

TEST(FleetProcess, FirmwareThatDoesNotStartOrReportsAnotherVersionIsNotConfirmed) {
  for (const char* fault : {"fault = no-restart\n", "fault = stale-version\n"}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    dir.WriteFile("i2c-sim.ini", Bench(fault));
    LauncherPlaces pc;
    const ProcessResult r = pc.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(Has(r.Out, "Programming signature!!\n"));
    EXPECT_TRUE(Has(r.Out, "\nNot confirmed: ")) << r.Out;
    EXPECT_EQ(LauncherPlaces::RecordValue("FirmwareVersion").substr(0, 9), "(no value");
    EXPECT_TRUE(Has(LogText(), "\nrecord: not written\n"));
  }
}

// A second launcher while one runs: exit code 1618, which the deployment engines retry.
TEST(FleetProcess, SecondRunWhileOneRunsEndsWithTheRetryCode) {
  TempDir first, second, io;
  first.WriteFile("i2c-sim.ini", "[sim]\nclock = real\n[controller I2C1]\n[device I2C1 0x40]\nerase-ms = 1500\n");
  second.WriteFile("notes.txt", "mine");
  LauncherPlaces pc;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const std::wstring outName = (io / "stdout").wstring();
  HANDLE out = CreateFileW(outName.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION process{};
  const std::wstring exe = fs::path(PD_LAUNCHER_SIM_EXE).wstring();
  std::wstring line = L"pd-update-sim.exe";
  const std::wstring folder = first.path().wstring();
  ASSERT_TRUE(CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, folder.c_str(), &startup,
                             &process));
  CloseHandle(out);
  EXPECT_TRUE(LauncherPlaces::WaitForText(io / "stdout", "Start Erase All!"));

  const ProcessResult r = pc.Run(PD_LAUNCHER_SIM_EXE, {}, second.path());
  EXPECT_EQ(r.ExitCode, 1618);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Another run of the update package is in progress on this PC: try again once it has ended\n");
  EXPECT_EQ(Listing(second.path()), std::vector<std::string>{"notes.txt"});

  WaitForSingleObject(process.hProcess, INFINITE);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  second.WriteFile("i2c-sim.ini", Bench());
  EXPECT_EQ(pc.Run(PD_LAUNCHER_SIM_EXE, {}, second.path()).ExitCode, 0);
}
#endif

}  // namespace
}  // namespace pd::test
