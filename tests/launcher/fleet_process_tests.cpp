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
#include <functional>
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

[[maybe_unused]] std::string Bench(const std::string& faults = {}) {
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

// pd-update-sim keeps its places below the bench's `pc` folder: here "pc" beside the bench.
std::string PcBench(const std::string& sim, const std::string& device = {}) {
  return "[sim]\npc = pc\n" + sim + "[controller I2C1]\n[device I2C1 0x40]\n" + device;
}
const std::string kKeptState = "state = pd-state.bin\n";

// The simulated PC's places below its folder.
fs::path RecordFile(const fs::path& pc) { return pc / "var" / "lib" / "pd-update" / "firmware-version"; }
fs::path LogFolderOf(const fs::path& pc) { return pc / "var" / "log" / "pd-update"; }
fs::path LockFile(const fs::path& pc) { return pc / "run" / "pd-update" / "lock"; }

const char* const kStaleRecord = "FirmwareVersion=0.04\nUpdatedAt=2026-01-01T00:00:00Z\nPackageVersion=0.9.0\n";

// The package's main command on a simulated PC: the update confirmed, recorded and logged in the
// PC's folder; nothing of the package's in the machine's registry or ProgramData.
TEST(FleetProcess, UpdateFromOlderFirmwareIsConfirmedRecordedAndLogged) {
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", PcBench(kKeptState));
  LauncherPlaces places;
  const ProcessResult r = places.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(r.Out.ends_with(" s\nConfirmed: the controller runs the new firmware 0.04\n")) << r.Out;
  EXPECT_EQ(r.Err, "Start Flash\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "pc", "pd-state.bin"}));
  EXPECT_TRUE(LauncherPlaces::MachinePlacesUntouched());

  const fs::path pc = dir / "pc";
  const std::string record = ReadWhole(RecordFile(pc));
  EXPECT_TRUE(std::regex_match(record, std::regex("FirmwareVersion=0\\.04\nUpdatedAt=20[0-9]{2}-[01][0-9]-[0-3][0-9]T"
                                                  "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]Z\nPackageVersion=" PD_PACKAGE_VERSION
                                                  "\n")))
      << record;
  const std::string log = ReadWhole(LogFolderOf(pc) / "pd-update.log");
  for (const std::string line : {"\nbus: simulated\n", "\ncontroller before: 0.03\n", "\nimage version: 0.04\n",
                                 "\ncontroller after: 0.04\n", "\nverdict: PASS\n", "\nconfirmation: confirmed\n",
                                 "\nexit code: 0\n"})
    EXPECT_TRUE(Has(log, line)) << line << " in\n" << log;
  EXPECT_TRUE(Has(log, "\nrecord: removed before the update, written to " + RecordFile(pc).string() + "\n")) << log;
  std::vector<std::string> recordings;
  for (const std::string& name : Listing(LogFolderOf(pc)))
    if (name.ends_with(".rec")) recordings.push_back(name);
  ASSERT_EQ(recordings.size(), 1u);
  EXPECT_TRUE(ReadWhole(LogFolderOf(pc) / recordings[0])
                  .starts_with("# run: KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W | "));
}

// A newcomer's bench keeps no state: the launcher's tool runs (version before, update,
// confirmation) meet one controller all the same, which is gone again afterwards.
TEST(FleetProcess, BenchWithoutStateConfirmsTheUpdateOfItsOneController) {
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", PcBench(""));
  LauncherPlaces places;
  const ProcessResult r = places.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(r.Out.ends_with(" s\nConfirmed: the controller runs the new firmware 0.04\n")) << r.Out;
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "pc"}));
  EXPECT_EQ(Listing(dir / "pc" / "run" / "pd-update"), std::vector<std::string>{"lock"});
  EXPECT_TRUE(LauncherPlaces::MachinePlacesUntouched());
}

// PASS with a controller that then does not run the image: exit code 1, and the record an
// earlier confirmed run left is gone: a detection rule must not find the package installed.
TEST(FleetProcess, FirmwareThatDoesNotStartOrReportsAnotherVersionIsNotConfirmed) {
  for (const char* fault : {"fault = no-restart\n", "fault = stale-version\n"}) {
    SCOPED_TRACE(fault);
    TempDir dir;
    dir.WriteFile("i2c-sim.ini", PcBench(kKeptState, fault));
    fs::create_directories(RecordFile(dir / "pc").parent_path());
    std::ofstream(RecordFile(dir / "pc"), std::ios::binary) << kStaleRecord;
    LauncherPlaces places;
    const ProcessResult r = places.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(Has(r.Out, "Programming signature!!\n"));
    EXPECT_TRUE(Has(r.Out, "\nNot confirmed: ")) << r.Out;
    EXPECT_FALSE(fs::exists(RecordFile(dir / "pc")));
    const std::string log = ReadWhole(LogFolderOf(dir / "pc") / "pd-update.log");
    EXPECT_TRUE(Has(log, "\nrecord: removed before the update, not written (no confirmed update)\n")) << log;
  }
}

// What stands where the run lock's folder belongs and is no folder of the PC's refuses the run
// before it writes anything: it never goes on unlocked.
TEST(FleetProcess, LockPlaceThatIsNotAFolderEndsTheRunBeforeItWritesAnything) {
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", PcBench(kKeptState));
  fs::create_directories(dir / "pc" / "run");
  std::ofstream(dir / "pc" / "run" / "pd-update") << "not a folder";
  LauncherPlaces places;
  const ProcessResult r = places.Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Cannot take the run lock of this PC: \"" + (dir / "pc" / "run" / "pd-update").string() +
                       "\" is not a folder\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "pc"}));
}

// Two launchers in two folders whose benches name one PC; the first is kept busy by the real-time
// clock and a slow erase.
struct TwoRunsOnOnePc {
  TempDir parent;
  fs::path first = parent / "first", second = parent / "second", pc = parent / "pc";
  TwoRunsOnOnePc() {
    fs::create_directories(first);
    fs::create_directories(second);
    std::ofstream(first / "i2c-sim.ini", std::ios::binary)
        << "[sim]\npc = ../pc\nclock = real\n[controller I2C1]\n[device I2C1 0x40]\nerase-ms = 1500\n";
    std::ofstream(second / "i2c-sim.ini", std::ios::binary) << "[sim]\npc = ../pc\n[controller I2C1]\n[device I2C1 0x40]\n";
  }
  // The second launcher, ending at once with the retry code, having written nothing.
  void ExpectSecondRunBusy(const LauncherPlaces& places) const {
    const ProcessResult r = places.Run(PD_LAUNCHER_SIM_EXE, {}, second);
    EXPECT_EQ(r.ExitCode, 1618);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, "Another run of the update package is in progress on this PC: try again once it has ended\n");
    EXPECT_EQ(Listing(second), std::vector<std::string>{"i2c-sim.ini"});
  }
  // Once the PC is free again, the second launcher's update goes ahead.
  void ExpectSecondRunGoesAhead(const LauncherPlaces& places) const {
    EXPECT_EQ(places.Run(PD_LAUNCHER_SIM_EXE, {}, second).ExitCode, 0);
  }
};

// A second launcher while one runs: exit code 1618, which the deployment engines retry.
TEST(FleetProcess, SecondRunWhileOneRunsEndsWithTheRetryCode) {
  TwoRunsOnOnePc runs;
  TempDir io;
  LauncherPlaces places;
  HANDLE first = places.Start(PD_LAUNCHER_SIM_EXE, runs.first, io / "stdout");
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(LauncherPlaces::WaitForText(io / "stdout", "Start Erase All!"));
  runs.ExpectSecondRunBusy(places);
  WaitForSingleObject(first, INFINITE);
  CloseHandle(first);
  runs.ExpectSecondRunGoesAhead(places);
}

// A launcher killed while its tool updates the controller: the tool holds the run lock it
// inherited, so the PC stays locked until the tool has ended. The record was removed before the
// tool started.
TEST(FleetProcess, KilledLauncherLeavesThePcLockedUntilItsToolEnds) {
  TwoRunsOnOnePc runs;
  fs::create_directories(RecordFile(runs.pc).parent_path());
  std::ofstream(RecordFile(runs.pc), std::ios::binary) << kStaleRecord;
  TempDir io;
  LauncherPlaces places;
  HANDLE first = places.Start(PD_LAUNCHER_SIM_EXE, runs.first, io / "stdout");
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(LauncherPlaces::WaitForText(io / "stdout", "Start Erase All!"));
  EXPECT_FALSE(fs::exists(RecordFile(runs.pc)));
  ASSERT_TRUE(TerminateProcess(first, 9));
  WaitForSingleObject(first, INFINITE);
  CloseHandle(first);

  runs.ExpectSecondRunBusy(places);
  // The tool ends by itself, letting the lock go (the file can be opened without sharing again).
  EXPECT_TRUE(LauncherPlaces::WaitForText(io / "stdout", "Used Time= ")) << ReadWhole(io / "stdout");
  HANDLE lock = INVALID_HANDLE_VALUE;
  for (int attempt = 0; attempt < 3000 && lock == INVALID_HANDLE_VALUE; ++attempt) {
    lock = CreateFileW(LockFile(runs.pc).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (lock == INVALID_HANDLE_VALUE) Sleep(10);
  }
  ASSERT_NE(lock, INVALID_HANDLE_VALUE);
  CloseHandle(lock);
  runs.ExpectSecondRunGoesAhead(places);
}

// pd-update (here the stand-in launcher, which uses the PC's own places): the record's version
// goes before the tool runs and comes back only with a confirmed update; the log says the bus.
TEST(FleetProcess, PcRecordIsRemovedBeforeTheToolAndWrittenOnlyAfterAConfirmedUpdate) {
  const std::wstring key = L"SOFTWARE\\" + fs::path(PD_COMPANY_NAME).wstring() + L"\\" + fs::path(PD_PRODUCT_NAME).wstring();
  for (const char* verdict : {"FAIL\n", "PASS\n"}) {
    SCOPED_TRACE(verdict);
    TempDir dir;
    dir.WriteFile("stand-in.verdict", verdict);
    LauncherPlaces places;
    HKEY k = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                              &k, nullptr),
              ERROR_SUCCESS);
    const wchar_t stale[] = L"0.03";
    RegSetValueExW(k, L"FirmwareVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(stale), sizeof stale);
    RegCloseKey(k);
    const ProcessResult r = places.Run(PD_LAUNCHER_STAND_IN_EXE, {}, dir.path());
    const bool passed = std::string(verdict) == "PASS\n";
    EXPECT_EQ(r.ExitCode, passed ? 0 : 1);
    EXPECT_EQ(LauncherPlaces::RecordValue("FirmwareVersion"), passed ? "REG_SZ    0.04" : "(no value: exit code 1)");
    const std::string log = ReadWhole(LauncherPlaces::LogFolder() / "pd-update.log");
    EXPECT_TRUE(Has(log, "\nbus: I2C\n")) << log;
    EXPECT_TRUE(Has(log, "\nrecord: removed before the update, ")) << log;
  }
}

// pd-update's places live in the administrators' folders of ProgramData, where every user can
// create folders: what a user made there first does not stop the update, and the log block says
// what was taken back (a file renamed aside, its content kept). A company's folder that exists is
// used as it is, with what other products keep in it. (Another account's folder and a link can be
// made only through the Windows layer's seams under Wine: win32_system_tests.cpp.)
TEST(FleetProcess, PcPlacesAUserMadeFirstDoNotStopTheUpdate) {
  const fs::path company = LauncherPlaces::CompanyFolder(), product = LauncherPlaces::ProductFolder();
  struct Case {
    const char* what;
    std::function<void()> plant;
    fs::path at;  // what is taken back; empty: nothing
  };
  const Case cases[] = {
      {"a file at the company's folder", [&] { std::ofstream(company) << "a user's file"; }, company},
      {"a file at the product's folder",
       [&] {
         fs::create_directories(company);
         std::ofstream(product) << "a user's file";
       },
       product},
      {"the company's folder with another product's files",
       [&] {
         fs::create_directories(company / "Other product");
         std::ofstream(company / "Other product" / "settings") << "another product's";
       },
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.WriteFile("stand-in.verdict", "PASS\n");
    LauncherPlaces places;
    c.plant();
    const ProcessResult r = places.Run(PD_LAUNCHER_STAND_IN_EXE, {}, dir.path());
    EXPECT_EQ(r.ExitCode, 0) << r.Err;
    EXPECT_EQ(LauncherPlaces::RecordValue("FirmwareVersion"), "REG_SZ    0.04");
    const std::string log = ReadWhole(LauncherPlaces::LogFolder() / "pd-update.log");
    std::vector<fs::path> aside;
    for (const fs::path& folder : {company.parent_path(), company})
      for (const std::string& name : Listing(folder))
        if (name.find(".moved-aside-") != std::string::npos) aside.push_back(folder / name);
    if (c.at.empty()) {
      EXPECT_FALSE(Has(log, "\ntaken back: ")) << log;
      EXPECT_TRUE(aside.empty());
      EXPECT_EQ(ReadWhole(company / "Other product" / "settings"), "another product's");
    } else {
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_EQ(aside[0].parent_path(), c.at.parent_path());
      EXPECT_EQ(ReadWhole(aside[0]), "a user's file");
      const std::regex said("\ntaken back: \"" + std::regex_replace(c.at.string(), std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)") +
                            "\" was a file of S-1-5-[-0-9]+: renamed aside to \"[^\"]+\"\n");
      EXPECT_TRUE(std::regex_search(log, said)) << log;
      EXPECT_TRUE(Has(log, aside[0].string())) << log;
      fs::remove(aside[0]);
    }
  }
}
#endif

}  // namespace
}  // namespace pd::test
