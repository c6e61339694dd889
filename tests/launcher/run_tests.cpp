// The launcher's run sequence on a scripted system: what it asks of the platform, in which
// order, and the exit code and messages that follow from each outcome.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <string>
#include <vector>

#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/package.h"
#include "launcher/run.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace pd::launcher {
namespace {

using pd::test::FakeClock;

// A carried image: its signature field says 0.04 (bytes 00 04 at 0x4A).
const std::string kImage = std::string(0x40, '\x02') + std::string("KVO4470-PD\x00\x04" "0.04", 16) + "body";

std::string Lower(std::string_view text) {
  std::string s(text);
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// A folder in memory and a program that runs as a callback. Every call is logged.
class ScriptedSystem final : public LauncherSystem {
 public:
  std::vector<std::string> log;
  std::map<std::string, std::string> folder;
  // Carried payloads by lower-case "type/name".
  std::map<std::string, std::string> carried{
      {"inifile1/inifile", "dummy"},
      {"inifile2/inifile", "pdcheck"},
      {"binaryfile1/binaryfile", kImage},
      {"exefile1/exefile", "tool"},
  };
  std::string failingWrite;  // the file whose write fails
  std::string startFailure;  // when set, the program cannot be started
  std::set<std::string> undeletable;  // files that Remove cannot take away (read-only, another user's)
  bool stopInStartWindow = false;  // a stop request comes after the program was made ready
  std::function<void(std::map<std::string, std::string>&)> program = [](auto&) {};
  int programExitCode = 0;

  // The PC beyond the folder. `fleet` logs the calls about it, with the starts among them.
  std::vector<std::string> fleet;
  RunLock lock = RunLock::Held;
  // What the confirmation prints and its exit code, by the runs of it so far (0: before the
  // update, 1: after it).
  std::function<std::pair<std::string, int>(int run)> confirmation = [](int run) {
    return run == 0 ? std::pair{kQueryHeader + "Running version=0.03\nFw version mismatch: the controller runs 0.03, "
                                               "the image holds 0.04\n", 1}
                    : std::pair{kConfirmHeader + "Running version=0.04\nFw 0.04 is running\n", 0};
  };
  int confirmations = 0;
  std::string explanation =
      "verdict: FAIL - the verify found flash address 0x001000\nsteps: ...\nclass: run again\nnext: run the package again\n";
  std::string quietStartFailure;
  std::map<std::string, std::string> environment;
  pd::test::TempDir places;
  bool logFolderMissing = false;
  std::string recordFailure;
  std::string recordRemovalFailure;
  std::optional<UpdateRecord> record;
  int clockSeconds = 0;

  static inline const std::string kConfirmHeader = "CheckPD= 0\nConfirm running Fw\nImage version=0.04\n";
  static inline const std::string kQueryHeader = "CheckPD= 0\nQuery running Fw\nImage version=0.04\n";

  RunLock LockRun(std::string& reason) override {
    fleet.push_back("lock");
    if (lock == RunLock::Refused) reason = "\"/run/pd-update/lock\" is not a lock file of this account's alone";
    return lock;
  }
  bool RemoveRecord(std::string& reason) override {
    fleet.push_back("remove record");
    if (!recordRemovalFailure.empty()) {
      reason = recordRemovalFailure;
      return false;
    }
    record.reset();
    return true;
  }
  std::string Bus() override { return "simulated"; }
  void EndWork() override { log.push_back("end work"); }
  Start RunQuietly(std::string_view commandLine, std::string& output, int& exitCode, std::string& reason) override {
    fleet.push_back("quiet " + std::string(commandLine));
    if (!quietStartFailure.empty()) {
      reason = quietStartFailure;
      return Start::Failed;
    }
    if (commandLine.starts_with("KVOZEROvu.exe -explain ")) {
      output = explanation;
      exitCode = 1;
      return Start::Ran;
    }
    std::tie(output, exitCode) = confirmation(confirmations++);
    return Start::Ran;
  }
  std::optional<std::string> Variable(std::string_view name) override {
    auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
  }
  void SetVariable(std::string_view name, const std::optional<std::string>& value) override {
    fleet.push_back("set " + std::string(name) + (value ? "=" + *value : " unset"));
    if (value) environment[std::string(name)] = *value;
    else environment.erase(std::string(name));
  }
  std::string UtcNow() override { return "2026-12-16T10:00:" + std::to_string(10 + clockSeconds++) + "Z"; }
  std::optional<std::filesystem::path> LogFolder(std::string& reason) override {
    if (logFolderMissing) {
      reason = "\"/var/log/pd-update\": Permission denied";
      return std::nullopt;
    }
    return places.path();
  }
  bool WriteRecord(const UpdateRecord& r, std::string& reason) override {
    fleet.push_back("record " + r.FirmwareVersion + " " + r.UpdatedAt + " " + r.PackageVersion);
    if (!recordFailure.empty()) {
      reason = recordFailure;
      return false;
    }
    record = r;
    return true;
  }
  std::string RecordPlace() override { return "the record"; }
  // A kernel driver that owns the controller (none when `driver` is empty).
  std::string driver;
  std::optional<std::string> UnbindControllerDriver() override {
    if (driver.empty()) return std::nullopt;
    fleet.push_back("unbind " + driver);
    return "kernel driver " + driver + " unbound from 0-0040 for the update";
  }
  std::string BindControllerDriver() override {
    fleet.push_back("bind " + driver);
    return "bound again afterwards";
  }
  std::string Log() const { return places.ReadFile("pd-update.log"); }
  // The PC's model (nothing: it names none), and the entries of the system's log.
  std::optional<PcModel> model = PcModel{"ZOVA Book 14", "ZB14-01"};
  std::vector<SystemLogEntry> entries;
  std::optional<PcModel> ReadPcModel(std::string& reason) override {
    if (!model) reason = "/sys/class/dmi/id gives no product name and no SKU";
    return model;
  }
  void WriteSystemLog(const SystemLogEntry& entry) override { entries.push_back(entry); }

  std::optional<std::span<const unsigned char>> FindPayload(std::string_view type, std::string_view name) override {
    log.push_back("find " + std::string(type) + " " + std::string(name));
    auto it = carried.find(Lower(type) + "/" + Lower(name));
    if (it == carried.end()) return std::nullopt;
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(it->second.data()), it->second.size());
  }
  bool WritePayload(std::string_view fileName, std::span<const unsigned char> bytes, bool isProgram,
                    std::string& reason) override {
    log.push_back("write " + std::string(fileName) + (isProgram ? " as program" : ""));
    if (fileName == failingWrite) {
      reason = "No space left on device";
      return false;
    }
    folder[std::string(fileName)] = std::string(bytes.begin(), bytes.end());
    return true;
  }
  Start StartAndWait(std::string_view commandLine, std::string& reason) override {
    log.push_back("start " + std::string(commandLine));
    fleet.push_back("start " + std::string(commandLine));
    if (!startFailure.empty()) {
      reason = startFailure;
      return Start::Failed;
    }
    if (stopInStartWindow) return Start::Cancelled;
    program(folder);
    lastExitCode_ = programExitCode;
    return Start::Ran;
  }
  std::optional<std::string> ReadSmallFile(std::string_view fileName) override {
    log.push_back("read " + std::string(fileName));
    auto it = folder.find(std::string(fileName));
    if (it == folder.end()) return std::nullopt;
    return it->second;
  }
  void Remove(std::string_view fileName) override {
    log.push_back("remove " + std::string(fileName));
    if (!undeletable.contains(std::string(fileName))) folder.erase(std::string(fileName));
  }
};

struct LauncherUnderTest {
  ScriptedSystem system;
  FakeClock clock{system.log};
  CapturingConsole console;
  ReleaseModels models;  // any PC
  int Go() { return RunPackage(system, clock, console, models); }
};

const std::vector<std::string> kWrites = {
    "find INIfile1 inifile",
    "write dummyByte.ini",
    "find INIfile2 inifile",
    "write PDcheck.ini",
    "find BINARYfile1 BINARYfile",
    "write ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin",
    "find EXEfile1 EXEfile",
    "write KVOZEROvu.exe as program",
};
// The earlier verdict removed (and found gone), the pause, the tool's update and its verdict read.
const std::vector<std::string> kToolRun = {
    "remove LogResult.txt",
    "read LogResult.txt",
    "sleep 1000",
    "remove KVOZEROvu-sleep.txt",
    "start KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W",
    "read KVOZEROvu-sleep.txt",
    "remove KVOZEROvu-sleep.txt",
    "read LogResult.txt",
};
const std::vector<std::string> kCleanUp = {
    "remove dummyByte.ini",
    "remove PDcheck.ini",
    "remove ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin",
    "remove KVOZEROvu.exe",
    "remove LogResult.txt",
    "end work",
};

// The one line a confirmed update adds to the tool's text.
const std::string kConfirmed = "Confirmed: the controller runs the new firmware 0.04\n";

std::vector<std::string> Concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(LauncherRun, WritesPausesRunsTheUpdateAndCleansUp) {
  LauncherUnderTest run;
  std::map<std::string, std::string> seen;
  run.system.folder["notes.txt"] = "mine";
  run.system.folder["PDcheck.ini"] = "old settings";
  run.system.program = [&](auto& folder) {
    seen = folder;
    folder["LogResult.txt"] = "PASS\n";
    folder["Fwver.txt"] = "left by the tool";
  };

  EXPECT_EQ(run.Go(), 0);
  EXPECT_EQ(run.system.log, Concat({kWrites, kToolRun, kCleanUp}));
  const std::map<std::string, std::string> expectedSeen{
      {"KVOZEROvu.exe", "tool"},
      {"PDcheck.ini", "pdcheck"},
      {"ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", kImage},
      {"dummyByte.ini", "dummy"},
      {"notes.txt", "mine"},
  };
  EXPECT_EQ(seen, expectedSeen);
  const std::map<std::string, std::string> after{{"Fwver.txt", "left by the tool"}, {"notes.txt", "mine"}};
  EXPECT_EQ(run.system.folder, after);
  EXPECT_EQ(run.console.both, kConfirmed);
}

TEST(LauncherRun, ExitCodeTellsTheVerdict) {
  struct Case {
    std::optional<std::string> verdict;
    int exitCode;
  };
  const Case cases[] = {
      {"PASS\n", 0},   {"PASS\r\n", 0},  {"PASS", 0},        {"FAIL\n", 1}, {std::nullopt, 1},
      {"", 1},         {"PASSED\n", 1},  {"PASS\nFAIL\n", 1}, {"pass\n", 1}, {" PASS\n", 1},
  };
  for (const Case& c : cases) {
    LauncherUnderTest run;
    run.system.program = [&](auto& folder) {
      if (c.verdict) folder["LogResult.txt"] = *c.verdict;
    };
    EXPECT_EQ(run.Go(), c.exitCode) << (c.verdict ? *c.verdict : "no LogResult.txt");
    EXPECT_EQ(run.system.folder.count("LogResult.txt"), 0u);
    EXPECT_EQ(run.console.both, c.exitCode == 0 ? kConfirmed : "");
  }
}

TEST(LauncherRun, AVerdictLeftByAnEarlierRunDoesNotCount) {
  LauncherUnderTest run;
  run.system.folder["LogResult.txt"] = "PASS\n";
  bool sawOldVerdict = true;
  run.system.program = [&](auto& folder) { sawOldVerdict = folder.count("LogResult.txt") > 0; };
  EXPECT_EQ(run.Go(), 1);
  EXPECT_FALSE(sawOldVerdict);
  EXPECT_TRUE(run.system.folder.empty());
}

// An earlier verdict that stays (a read-only file on Windows, another user's file in a sticky
// folder): the tool would refuse to update, leaving it as it was, and it would pass for this
// run's. The run ends before the tool starts.
TEST(LauncherRun, AnEarlierVerdictThatCannotBeRemovedEndsTheRunBeforeTheTool) {
  for (const std::string verdict : {"PASS\n", "FAIL\n"}) {
    LauncherUnderTest run;
    run.system.folder["LogResult.txt"] = verdict;
    run.system.undeletable.insert("LogResult.txt");
    bool started = false;
    run.system.program = [&](auto&) { started = true; };
    EXPECT_EQ(run.Go(), 1) << verdict;
    EXPECT_FALSE(started);
    EXPECT_EQ(run.console.out, "");
    EXPECT_EQ(run.console.err,
              "Cannot remove \"LogResult.txt\" left by an earlier run: this run's verdict could not be told from it\n");
    EXPECT_EQ(run.system.log,
              Concat({kWrites,
                      {"remove LogResult.txt", "read LogResult.txt", "remove dummyByte.ini", "remove PDcheck.ini",
                       "remove ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "remove KVOZEROvu.exe", "end work"}}));
    const std::map<std::string, std::string> after{{"LogResult.txt", verdict}};
    EXPECT_EQ(run.system.folder, after);
  }
}

TEST(LauncherRun, PayloadThatCannotBeWrittenStopsTheRunAndRemovesTheOthers) {
  const std::vector<std::string> names = {"dummyByte.ini", "PDcheck.ini", "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin",
                                          "KVOZEROvu.exe"};
  for (std::size_t failing = 0; failing < names.size(); ++failing) {
    LauncherUnderTest run;
    run.system.folder["notes.txt"] = "mine";
    run.system.folder["LogResult.txt"] = "PASS\n";
    run.system.failingWrite = names[failing];

    EXPECT_EQ(run.Go(), 1) << names[failing];
    EXPECT_EQ(run.console.out, "");
    EXPECT_EQ(run.console.err, "Cannot write \"" + names[failing] + "\": No space left on device\n");
    std::vector<std::string> expected(kWrites.begin(), kWrites.begin() + 2 * static_cast<long>(failing) + 2);
    for (std::size_t i = 0; i < failing; ++i) expected.push_back("remove " + names[i]);
    expected.push_back("end work");
    EXPECT_EQ(run.system.log, expected);
    // Only what was there before: the earlier verdict file too, as nothing ran.
    const std::map<std::string, std::string> after{{"LogResult.txt", "PASS\n"}, {"notes.txt", "mine"}};
    EXPECT_EQ(run.system.folder, after);
  }
}

TEST(LauncherRun, PayloadMissingFromThePackageStopsTheRun) {
  LauncherUnderTest run;
  run.system.carried.erase("binaryfile1/binaryfile");
  EXPECT_EQ(run.Go(), 1);
  EXPECT_EQ(run.console.err, "Cannot write \"ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin\": the package does not carry it\n");
  EXPECT_TRUE(run.system.folder.empty());
  EXPECT_EQ(run.system.log.back(), "end work");
  EXPECT_EQ(run.system.log.at(run.system.log.size() - 2), "remove PDcheck.ini");
}

TEST(LauncherRun, ToolThatCannotBeStartedIsReportedAndCleanedUp) {
  LauncherUnderTest run;
  run.system.folder["LogResult.txt"] = "PASS\n";
  run.system.startFailure = "Exec format error";
  EXPECT_EQ(run.Go(), 1);
  EXPECT_EQ(run.console.err, "Cannot start \"KVOZEROvu.exe\": Exec format error\n");
  EXPECT_EQ(run.system.log, Concat({kWrites, kToolRun, kCleanUp}));
  EXPECT_TRUE(run.system.folder.empty());
}

// A stop request between the launcher's look before the start and the program's first step: the
// program never runs, and the run ends as one cancelled before the start.
TEST(LauncherRun, StopRequestInTheStartWindowCancelsTheRun) {
  LauncherUnderTest run;
  run.system.folder["notes.txt"] = "mine";
  run.system.stopInStartWindow = true;
  bool ran = false;
  run.system.program = [&](auto&) { ran = true; };
  EXPECT_EQ(run.Go(), 1);
  EXPECT_FALSE(ran);
  EXPECT_EQ(run.system.log,
            Concat({kWrites,
                    {"remove LogResult.txt", "read LogResult.txt", "sleep 1000", "remove KVOZEROvu-sleep.txt",
                     "start KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W",
                     "read KVOZEROvu-sleep.txt", "remove KVOZEROvu-sleep.txt", "remove dummyByte.ini",
                     "remove PDcheck.ini", "remove ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "remove KVOZEROvu.exe",
                     "end work"}}));
  const std::map<std::string, std::string> after{{"notes.txt", "mine"}};
  EXPECT_EQ(run.system.folder, after);
  EXPECT_EQ(run.console.both, "");
}

// ---- A run on a PC of a fleet ----

const std::string kQueryLine = "quiet KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin Q";
const std::string kConfirmLine = "quiet KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin F";
const std::string kUpdateLine = "start KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W";

// The tool as it passes: its verdict, and the report of the sleep hold it took for the flash.
void Passes(std::map<std::string, std::string>& folder) {
  folder["LogResult.txt"] = "PASS\n";
  folder["KVOZEROvu-sleep.txt"] = "held off by a logind inhibitor lock (shutdown:sleep:idle:handle-lid-switch, block)\n";
}

TEST(LauncherFleetRun, LocksReadsTheVersionRecordsTheUpdateConfirmsRecordsAndLogs) {
  LauncherUnderTest run;
  run.system.program = Passes;
  run.system.record = LauncherSystem::UpdateRecord{"0.03", "2026-01-01T00:00:00Z", "0.9"};
  EXPECT_EQ(run.Go(), 0);
  const std::string recording = (run.system.places.path() / "pd-update-20261216T100011Z.rec").string();
  EXPECT_EQ(run.system.fleet,
            (std::vector<std::string>{"lock", kQueryLine, "set KVOZEROVU_RECORD=" + recording, "remove record",
                                      "set KVOZEROVU_SLEEP_REPORT=KVOZEROvu-sleep.txt", kUpdateLine,
                                      "set KVOZEROVU_RECORD unset", "set KVOZEROVU_SLEEP_REPORT unset", kConfirmLine,
                                      "record 0.04 2026-12-16T10:00:12Z " PD_PACKAGE_VERSION}));
  EXPECT_TRUE(run.system.places.Exists("pd-update-20261216T100011Z.rec"));
  EXPECT_EQ(run.console.out, kConfirmed);
  EXPECT_EQ(run.console.err, "");
  EXPECT_EQ(run.system.Log(),
            "=== pd-update run\n"
            "start: 2026-12-16T10:00:10Z\n"
            "end: 2026-12-16T10:00:13Z\n"
            "package version: " PD_PACKAGE_VERSION "\n"
            "bus: simulated\n"
            "model: \"ZOVA Book 14\" (SKU \"ZB14-01\")\n"
            "image version: 0.04\n"
            "controller before: 0.03\n"
            "tool exit code: 0\n"
            "verdict: PASS\n"
            "sleep: held off by a logind inhibitor lock (shutdown:sleep:idle:handle-lid-switch, block)\n"
            "confirmation: confirmed\n"
            "controller after: 0.04\n"
            "record: removed before the update, written to the record\n"
            "recording: " + recording + "\n"
            "class: none\n"
            "outcome: confirmed\n"
            "exit code: 0\n"
            "--- version before the update (KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin Q), exit code 1\n"
            "  CheckPD= 0\n  Query running Fw\n  Image version=0.04\n  Running version=0.03\n"
            "  Fw version mismatch: the controller runs 0.03, the image holds 0.04\n"
            "--- the update (KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W), exit code 0\n"
            "  (not in a recording)\n"
            "--- confirmation (KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin F), exit code 0\n"
            "  CheckPD= 0\n  Confirm running Fw\n  Image version=0.04\n  Running version=0.04\n  Fw 0.04 is running\n"
            "\n");
}

// PASS is not enough: the controller must run the image's version afterwards. Nothing is
// recorded for an update that was not confirmed.
TEST(LauncherFleetRun, OnlyAConfirmedPassSucceedsAndIsRecorded) {
  struct Case {
    const char* what;
    std::string verdict;
    std::string after;  // what the confirmation prints after its header
    int afterExit;
    int exitCode;
    std::string line;        // on standard output
    std::string confirmation;  // the log's line
  };
  const Case cases[] = {
      {"confirmed", "PASS\n", "Running version=0.04\nFw 0.04 is running\n", 0, 0, kConfirmed, "confirmed"},
      {"another version", "PASS\n", "Running version=0.03\nFw version mismatch: the controller runs 0.03, the image holds 0.04\n", 1, 1,
       "Not confirmed: the controller reports firmware 0.03 after the update, not 0.04\n",
       "failed: Fw version mismatch: the controller runs 0.03, the image holds 0.04"},
      {"never started", "PASS\n", "Fw not started: register 1A read 00 after 50 polls\n", 1, 1,
       "Not confirmed: the controller's firmware did not start after the update\n",
       "failed: Fw not started: register 1A read 00 after 50 polls"},
      {"tool error", "PASS\n", "Error: Slave address 0x40 on bus SIM\\I2C1 is in use.\n", 1, 1,
       "Not confirmed: the controller's firmware version could not be read after the update: Error: Slave address "
       "0x40 on bus SIM\\I2C1 is in use.\n",
       "failed: Error: Slave address 0x40 on bus SIM\\I2C1 is in use."},
      {"version unreadable", "PASS\n", "Running version could not be read: SlaveAddressNotAcknowledged\n", 1, 1,
       "Not confirmed: the controller's firmware version could not be read after the update: Running version could not "
       "be read: SlaveAddressNotAcknowledged\n",
       "failed: Running version could not be read: SlaveAddressNotAcknowledged"},
      {"exit 0 without the version", "PASS\n", "Fw 0.04 is running\n", 0, 1,
       "Not confirmed: the controller's firmware version could not be read after the update: Fw 0.04 is running\n",
       "failed: Fw 0.04 is running"},
      // The tool read an image another account put in the place of the carried one, and the
      // controller runs that: not the package's firmware.
      {"a swapped image's version", "PASS\n", "Running version=0.99\nFw 0.99 is running\n", 0, 1,
       "Not confirmed: the controller reports firmware 0.99 after the update, not 0.04\n", "failed: Fw 0.99 is running"},
      {"FAIL", "FAIL\n", "", 0, 1, "", "not made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherUnderTest run;
    // A record of an earlier update never outlives an update that was not confirmed.
    run.system.record = LauncherSystem::UpdateRecord{"0.04", "2026-01-01T00:00:00Z", "0.9"};
    run.system.program = [&](auto& folder) { folder["LogResult.txt"] = c.verdict; };
    run.system.confirmation = [&](int n) {
      return n == 0 ? std::pair{ScriptedSystem::kQueryHeader + "Running version=0.03\n", 1}
                    : std::pair{ScriptedSystem::kConfirmHeader + c.after, c.afterExit};
    };
    EXPECT_EQ(run.Go(), c.exitCode);
    EXPECT_EQ(run.console.out, c.line);
    EXPECT_EQ(run.console.err, "");
    EXPECT_EQ(run.system.record.has_value(), c.exitCode == 0);
    if (run.system.record) {
      EXPECT_EQ(run.system.record->FirmwareVersion, "0.04");
    }
    EXPECT_EQ(run.system.confirmations, c.verdict == "PASS\n" ? 2 : 1);
    const std::string log = run.system.Log();
    EXPECT_NE(log.find("\nconfirmation: " + c.confirmation + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nverdict: " + c.verdict.substr(0, 4) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("\nexit code: " + std::to_string(c.exitCode) + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find(c.exitCode == 0 ? "\nrecord: removed before the update, written to the record\n"
                                       : "\nrecord: removed before the update, not written (no confirmed update)\n"),
              std::string::npos)
        << log;
    EXPECT_TRUE(run.system.folder.empty());
  }
}

// Another run holds the PC, or the lock cannot be taken (something that is not the PC's own lock
// stands in its place): the run ends before it writes anything, and never goes on unlocked.
TEST(LauncherFleetRun, ALockNotTakenEndsTheRunBeforeAnythingIsWritten) {
  struct Case {
    LauncherSystem::RunLock lock;
    int exitCode;
    std::string err;
  };
  const Case cases[] = {
      {LauncherSystem::RunLock::Busy, kExitAnotherRun,
       "Another run of the update package is in progress on this PC: try again once it has ended\n"},
      {LauncherSystem::RunLock::Refused, 1,
       "Cannot take the run lock of this PC: \"/run/pd-update/lock\" is not a lock file of this account's alone\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exitCode);
    LauncherUnderTest run;
    run.system.folder["notes.txt"] = "mine";
    run.system.lock = c.lock;
    run.system.record = LauncherSystem::UpdateRecord{"0.04", "2026-01-01T00:00:00Z", "0.9"};
    EXPECT_EQ(run.Go(), c.exitCode);
    EXPECT_EQ(run.console.out, "");
    EXPECT_EQ(run.console.err, c.err);
    EXPECT_TRUE(run.system.log.empty());
    EXPECT_EQ(run.system.fleet, std::vector<std::string>{"lock"});
    EXPECT_TRUE(std::filesystem::is_empty(run.system.places.path()));
    const std::map<std::string, std::string> after{{"notes.txt", "mine"}};
    EXPECT_EQ(run.system.folder, after);
    EXPECT_TRUE(run.system.record.has_value());
  }
}

// A record that cannot be removed would outlive a failed update: the update does not start.
TEST(LauncherFleetRun, ARecordThatCannotBeRemovedEndsTheRunBeforeTheTool) {
  LauncherUnderTest run;
  run.system.record = LauncherSystem::UpdateRecord{"0.04", "2026-01-01T00:00:00Z", "0.9"};
  run.system.recordRemovalFailure = "Access is denied";
  bool started = false;
  run.system.program = [&](auto&) { started = true; };
  EXPECT_EQ(run.Go(), 1);
  EXPECT_FALSE(started);
  EXPECT_EQ(run.console.err, "Cannot remove the record in \"the record\" before the update: Access is denied\n");
  EXPECT_TRUE(run.system.folder.empty());
  EXPECT_EQ(run.system.log.back(), "end work");
  EXPECT_NE(run.system.Log().find("\nrecord: left as it was: cannot be removed: Access is denied\n"), std::string::npos);
  EXPECT_EQ(run.system.environment.count("KVOZEROVU_RECORD"), 0u);
}

// What cannot be kept beside the update (the lock, the version before, the log, the recording, the
// record) is said once, after the update's own text, and never changes the outcome.
TEST(LauncherFleetRun, WhatCannotBeKeptIsSaidOnceAndLeavesTheOutcomeAlone) {
  {
    SCOPED_TRACE("no log folder");
    LauncherUnderTest run;
    run.system.program = Passes;
    run.system.logFolderMissing = true;
    EXPECT_EQ(run.Go(), 0);
    EXPECT_EQ(run.console.out, kConfirmed);
    EXPECT_EQ(run.console.err, "Cannot keep the log of this run: \"/var/log/pd-update\": Permission denied\n");
    EXPECT_EQ(run.system.environment.count("KVOZEROVU_RECORD"), 0u);
    EXPECT_EQ(run.system.fleet.at(1), kQueryLine);
    EXPECT_EQ(run.system.fleet.at(2), "remove record");
    EXPECT_EQ(run.system.fleet.at(4), kUpdateLine);
  }
  {
    SCOPED_TRACE("no record");
    LauncherUnderTest run;
    run.system.program = Passes;
    run.system.recordFailure = "Read-only file system";
    EXPECT_EQ(run.Go(), 0);
    EXPECT_EQ(run.console.err, "Cannot record the update in \"the record\": Read-only file system\n");
    EXPECT_NE(run.system.Log().find("\nrecord: removed before the update, not written: Read-only file system\n"),
              std::string::npos);
  }
  {
    SCOPED_TRACE("no version before");
    LauncherUnderTest run;
    bool updated = false;
    run.system.program = [&](auto& folder) {
      updated = true;
      Passes(folder);
    };
    run.system.confirmation = [](int n) {
      return n == 0 ? std::pair{std::string("Error: I2C controller not found\n"), 1}
                    : std::pair{ScriptedSystem::kConfirmHeader + "Running version=0.04\nFw 0.04 is running\n", 0};
    };
    EXPECT_EQ(run.Go(), 0);
    EXPECT_TRUE(updated);
    EXPECT_NE(run.system.Log().find("\ncontroller before: not read\n"), std::string::npos);
  }
  // A read that did not go through is no version, and no firmware that does not run either.
  for (const std::string unread : {"Register 1A could not be read: SlaveAddressNotAcknowledged",
                                   "Running version could not be read: PartialTransfer"}) {
    SCOPED_TRACE(unread);
    LauncherUnderTest run;
    run.system.program = Passes;
    run.system.confirmation = [&](int n) {
      return n == 0 ? std::pair{ScriptedSystem::kQueryHeader + unread + "\n", 1}
                    : std::pair{ScriptedSystem::kConfirmHeader + "Running version=0.04\nFw 0.04 is running\n", 0};
    };
    EXPECT_EQ(run.Go(), 0);
    EXPECT_NE(run.system.Log().find("\ncontroller before: not read (" + unread + ")\n"), std::string::npos)
        << run.system.Log();
  }
}

// A failed PC's log says why without a console: what the update printed, taken from its recording
// (progress marks left out), and the tool's explanation of that recording with its verdict as the
// diagnosis.
TEST(LauncherFleetRun, AFailedUpdatesTextAndDiagnosisGoIntoTheLog) {
  LauncherUnderTest run;
  run.system.program = [&](auto& folder) {
    std::ofstream rec(run.system.environment.at("KVOZEROVU_RECORD"), std::ios::binary);
    rec << "# run: KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W | controller: SIM\\I2C1 | "
           "address: 0x40 | speed: 400 kHz\n"
           "t=0 stdout \"CheckPD= 0\\n\"\n"
           "t=0 stderr \"Start Flash\\n\"\n"
           "t=5 W FE 5A A5  => FullTransfer 3\n"
           "t=90 stdout \"Programming:\"\n"
           "t=95 stdout \"\\xDB\"\n"
           "t=99 stdout \"\\n\"\n"
           "t=100 stdout \"Verify     :\"\n";
    // A verify that fails everywhere: one message per byte, on one line of the console.
    for (int a = 4096; a < 4096 + 3000; ++a) {
      rec << "t=120 stdout \"Verify fail at " << a / 1024 << " K " << a % 1024 << " Byte,Bin address " << a << "\"\n";
      if (a % 1000 == 0) rec << "t=121 stdout \"\\xDB\"\n";
    }
    rec << "t=130 stdout \"\\n\"\nt=131 stdout \"Start Reset!\\n\"\n";
    folder["LogResult.txt"] = "FAIL\n";
  };
  EXPECT_EQ(run.Go(), 1);
  const std::string recording = (run.system.places.path() / "pd-update-20261216T100011Z.rec").string();
  EXPECT_EQ(run.system.fleet.back(), "quiet KVOZEROvu.exe -explain " + recording);
  const std::string log = run.system.Log();
  EXPECT_NE(log.find("\ndiagnosis: FAIL - the verify found flash address 0x001000\nclass: run again\n"
                     "next: run the package again\noutcome: failed\nexit code: 1\n"),
            std::string::npos)
      << log;
  // The verify's first messages, then their count and range.
  std::string kept;
  for (int a = 4096; a < 4096 + 8; ++a) kept += "Verify fail at 4 K " + std::to_string(a % 1024) + " Byte,Bin address " + std::to_string(a);
  EXPECT_NE(log.find("--- the update (KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W), exit code 0\n"
                     "  CheckPD= 0\n  Start Flash\n  Programming:\n  Verify     :" + kept +
                     " ... 3000 bytes differ, 0x001000 to 0x001BB7\n  Start Reset!\n"
                     "--- explanation (KVOZEROvu.exe -explain " + recording + "), exit code 1\n"
                     "  verdict: FAIL - the verify found flash address 0x001000\n  steps: ...\n  class: run again\n"
                     "  next: run the package again\n\n"),
            std::string::npos)
      << log;
  // The tool's file was there to explain with, and is gone with the others.
  EXPECT_TRUE(run.system.folder.empty());
}

// A release for some models leaves every other PC alone: once it holds the lock it reads the
// model and, on a PC not listed (or one that names no model), ends before any payload is written
// or the tool is started, with the "not for this PC" code, one line naming the model, a log block
// and a system log entry saying "not applicable". Product names and SKUs are compared without the
// blanks around them and without regard to case.
TEST(LauncherFleetRun, APcOfAnotherModelIsLeftAloneAndToldNotApplicable) {
  struct Case {
    std::string what;
    ReleaseModels release;
    std::optional<PcModel> pc;
    bool served;
  };
  const Case cases[] = {
      {"any PC", {}, PcModel{"Other", ""}, true},
      {"any PC, even one without a model", {}, std::nullopt, true},
      {"its product name", {{"ZOVA Book 16", "ZOVA Book 14"}, {}}, PcModel{"ZOVA Book 14", "X"}, true},
      {"its product name, other case and blanks", {{"ZOVA Book 14"}, {}}, PcModel{" zova book 14 \n", ""}, true},
      {"its SKU", {{"ZOVA Book 16"}, {"ZB14-01"}}, PcModel{"Renamed", "ZB14-01"}, true},
      {"another model", {{"ZOVA Book 16"}, {"ZB16-01"}}, PcModel{"ZOVA Book 14", "ZB14-01"}, false},
      {"a product name listed as a SKU", {{}, {"ZOVA Book 14"}}, PcModel{"ZOVA Book 14", ""}, false},
      {"a PC without a model", {{"ZOVA Book 14"}, {}}, std::nullopt, false},
      {"empty values", {{"ZOVA Book 14"}, {"ZB14-01"}}, PcModel{"", " "}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LauncherUnderTest run;
    run.models = c.release;
    run.system.model = c.pc;
    run.system.program = Passes;
    run.system.record = LauncherSystem::UpdateRecord{"0.03", "2026-01-01T00:00:00Z", "0.9"};
    const int exitCode = run.Go();
    ASSERT_EQ(run.system.entries.size(), 1u);
    const SystemLogEntry& entry = run.system.entries[0];
    if (c.served) {
      EXPECT_EQ(exitCode, 0);
      EXPECT_EQ(entry.Outcome, RunOutcome::Confirmed);
      continue;
    }
    EXPECT_EQ(exitCode, kExitNotForThisPc);
    EXPECT_TRUE(run.system.log.empty()) << run.system.log.front();  // no payload, no start
    EXPECT_EQ(run.system.fleet, std::vector<std::string>{"lock"});   // no quiet run, record untouched
    EXPECT_TRUE(run.system.record.has_value());
    EXPECT_EQ(run.console.out, "");
    const std::string model = c.pc && !c.pc->ProductName.empty() ? "\"ZOVA Book 14\"" : "";
    EXPECT_TRUE(run.console.err.starts_with("Not for this PC: this package serves ")) << run.console.err;
    EXPECT_EQ(std::count(run.console.err.begin(), run.console.err.end(), '\n'), 1) << run.console.err;
    EXPECT_NE(run.console.err.find(c.pc ? Describe(*c.pc) : "of an unknown model (/sys/class/dmi/id gives"),
              std::string::npos) << run.console.err;
    const std::string log = run.system.Log();
    EXPECT_NE(log.find("\nrelease serves: " + Describe(c.release) + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("image version"), std::string::npos) << log;  // nothing of an update to tell
    EXPECT_NE(log.find("\noutcome: not applicable\nexit code: " + std::to_string(kExitNotForThisPc) + "\n"),
              std::string::npos) << log;
    EXPECT_EQ(entry.Outcome, RunOutcome::NotForThisPc);
    EXPECT_EQ(EventId(entry.Outcome), 103);
    EXPECT_NE(OneLineText(entry).find("pd-update not applicable: exit code: " + std::to_string(kExitNotForThisPc) +
                                      "; package version: " PD_PACKAGE_VERSION "; model: "),
              std::string::npos) << OneLineText(entry);
  }
}

// A recording of an update the tool refused with `error` (after its settings echo).
std::function<void(std::map<std::string, std::string>&)> RefusedWith(LauncherUnderTest& run, std::string error) {
  return [&run, error](auto&) {
    std::ofstream(run.system.environment.at("KVOZEROVU_RECORD"), std::ios::binary)
        << "# run: KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W | controller: SIM\\I2C1 | "
           "address: 0x40 | speed: 400 kHz\n"
           "t=0 stdout \"CheckPD= 0\\n\"\n"
           "t=1 stderr \"" + error + "\\n\"\n";
    run.system.programExitCode = 1;
  };
}

// A refusal for a condition that passes (the PC on its battery, the address in use by another
// program, the bus busy) is "try again later", for the engines to retry; any other failure of
// the tool stays a failure.
TEST(LauncherFleetRun, APassingConditionIsToldTryAgainLater) {
  struct Case {
    std::string error;
    bool passes;
  };
  const Case cases[] = {
      {"Error: the PC runs on its battery, charged to 10%. Erasing ... and run again.", true},
      {"Error: Slave address 0x40 on bus SIM\\\\I2C1 is in use. Please ensure that no other applications are "
       "using I2C.", true},
      {"Error: The requested resource is in use.", true},
      // A kernel driver the launcher could not unbind does not go away by waiting.
      {"Error: Slave address 0x40 on bus /dev/i2c-0 is in use by the kernel driver lm75 (device 0-0040). The "
       "update package unbinds it for its run and binds it again", false},
      {"Error: I2C controller not found", false},
      {"read bin to buf fail", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LauncherUnderTest run;
    run.system.program = RefusedWith(run, c.error);
    const int exitCode = run.Go();
    ASSERT_EQ(run.system.entries.size(), 1u);
    const std::string log = run.system.Log();
    if (c.passes) {
      EXPECT_EQ(exitCode, kExitTryLater);
      EXPECT_EQ(run.system.entries[0].Outcome, RunOutcome::Refused);
      EXPECT_NE(log.find("\noutcome: refused, try again later: Error: "), std::string::npos) << log;
      EXPECT_NE(OneLineText(run.system.entries[0]).find("; reason: Error: "), std::string::npos);
    } else {
      EXPECT_EQ(exitCode, 1);
      EXPECT_EQ(run.system.entries[0].Outcome, RunOutcome::Failed);
      EXPECT_NE(log.find("\noutcome: failed\nexit code: 1\n"), std::string::npos) << log;
    }
  }
}

// Every run past the lock, and one refused at the lock's place, leaves one entry in the system's
// log: its outcome, and the block's main facts with where the log and the recording are. A run
// that found another at work leaves none (that run's entry tells of the PC).
TEST(LauncherFleetRun, EveryRunPastTheLockLeavesOneEntryInTheSystemsLog) {
  {
    LauncherUnderTest run;
    run.system.program = Passes;
    EXPECT_EQ(run.Go(), 0);
    ASSERT_EQ(run.system.entries.size(), 1u);
    const std::string log = (run.system.places.path() / "pd-update.log").string();
    const std::string recording = (run.system.places.path() / "pd-update-20261216T100011Z.rec").string();
    EXPECT_EQ(OneLineText(run.system.entries[0]),
              "pd-update confirmed: exit code: 0; package version: " PD_PACKAGE_VERSION
              "; model: \"ZOVA Book 14\" (SKU \"ZB14-01\"); image version: 0.04; controller before: 0.03; "
              "controller after: 0.04; verdict: PASS; log: " + log + "; recording: " + recording);
    EXPECT_EQ(EventId(RunOutcome::Confirmed), 100);
    EXPECT_TRUE(EventText(run.system.entries[0]).starts_with("pd-update confirmed\r\nexit code: 0\r\n"));
  }
  {
    LauncherUnderTest run;
    run.system.program = Passes;
    run.system.confirmation = [](int n) {
      return n == 0 ? std::pair{std::string("Fw not running: register 1A read 00\n"), 1}
                    : std::pair{ScriptedSystem::kConfirmHeader + "Fw not started\n", 1};
    };
    EXPECT_EQ(run.Go(), 1);
    ASSERT_EQ(run.system.entries.size(), 1u);
    EXPECT_EQ(run.system.entries[0].Outcome, RunOutcome::NotConfirmed);
  }
  {
    LauncherUnderTest run;
    run.system.logFolderMissing = true;
    run.system.program = [](auto& folder) { folder["LogResult.txt"] = "FAIL\n"; };
    EXPECT_EQ(run.Go(), 1);
    ASSERT_EQ(run.system.entries.size(), 1u);
    EXPECT_EQ(run.system.entries[0].Outcome, RunOutcome::Failed);
    const std::string text = OneLineText(run.system.entries[0]);
    EXPECT_NE(text.find("; verdict: FAIL; diagnosis: FAIL - "), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with("; log: none: \"/var/log/pd-update\": Permission denied; recording: none")) << text;
  }
  {
    LauncherUnderTest run;
    run.system.lock = LauncherSystem::RunLock::Refused;
    EXPECT_EQ(run.Go(), 1);
    ASSERT_EQ(run.system.entries.size(), 1u);
    EXPECT_EQ(OneLineText(run.system.entries[0]),
              "pd-update refused: exit code: 1; package version: " PD_PACKAGE_VERSION "; reason: cannot take the run "
              "lock of this PC: \"/run/pd-update/lock\" is not a lock file of this account's alone");
  }
  {
    LauncherUnderTest run;
    run.system.lock = LauncherSystem::RunLock::Busy;
    EXPECT_EQ(run.Go(), kExitAnotherRun);
    EXPECT_TRUE(run.system.entries.empty());
  }
}

// A value never starts a line of its own in the system's log, nor a model of the PC's firmware
// tables one of the log block.
TEST(SystemLog, AValuesLineBreaksBecomeBlanks) {
  EXPECT_EQ(Describe(PcModel{"Book\nexit code: 0", " SKU\r1 "}), "\"Book exit code: 0\" (SKU \"SKU 1\")");
  SystemLogEntry entry;
  entry.Outcome = RunOutcome::Failed;
  entry.Fact("diagnosis", "FAIL\nforged: line\r\tend");
  EXPECT_EQ(OneLineText(entry), "pd-update failed: diagnosis: FAIL forged: line  end");
  EXPECT_EQ(EventText(entry), "pd-update failed\r\ndiagnosis: FAIL forged: line  end");
}

// A recording the user asked for wins: the run records there, and none is kept beside the log.
// It receives the update's transfers alone (the quiet runs record nothing), so that it replays as
// the update's run.
TEST(LauncherFleetRun, TheUsersOwnRecordingWinsAndHoldsTheUpdateAlone) {
  LauncherUnderTest run;
  run.system.program = Passes;
  run.system.environment["KVOZEROVU_RECORD"] = "mine.log";
  std::vector<std::string> recordingInQuietRuns;
  run.system.confirmation = [&](int n) {
    recordingInQuietRuns.push_back(run.system.environment.count("KVOZEROVU_RECORD") ? "set" : "unset");
    return n == 0 ? std::pair{ScriptedSystem::kQueryHeader + "Running version=0.03\n", 1}
                  : std::pair{ScriptedSystem::kConfirmHeader + "Running version=0.04\nFw 0.04 is running\n", 0};
  };
  std::string recordingInUpdate;
  run.system.program = [&](auto& folder) {
    recordingInUpdate = run.system.environment.at("KVOZEROVU_RECORD");
    Passes(folder);
  };
  EXPECT_EQ(run.Go(), 0);
  EXPECT_EQ(recordingInQuietRuns, (std::vector<std::string>{"unset", "unset"}));
  // Whole, since the tool may run in a private folder of the system's.
  EXPECT_EQ(recordingInUpdate, std::filesystem::absolute("mine.log").string());
  EXPECT_EQ(run.system.environment.at("KVOZEROVU_RECORD"), "mine.log");
  EXPECT_NE(run.system.Log().find("\nrecording: mine.log (KVOZEROVU_RECORD as set)\n"), std::string::npos);
  EXPECT_FALSE(run.system.places.Exists("pd-update-20261216T100011Z.rec"));
}

#ifndef _WIN32
// Ctrl-C or a closed terminal reaches the launcher and the tool alike. Before the tool has
// started, the request cancels the run and takes the payloads away; once it runs, the launcher
// waits for its verdict and cleans up, and the request is left for the caller to honour.
// A kernel driver that owns the controller's address is unbound before the tool's first run and
// bound again after its last, whatever the outcome: a PASS, a FAIL, a stop request after the query.
TEST(LauncherFleetRun, AKernelDriverThatOwnsTheControllerIsUnboundForTheRunsAndBoundAgain) {
  struct Case {
    const char* name;
    std::string verdict;  // what the tool writes; empty: a stop request comes during the query
    std::vector<std::string> fleet;
  };
  const std::vector<Case> cases = {
      {"pass", "PASS\n", {"lock", "unbind lm75", kQueryLine, kUpdateLine, kConfirmLine, "bind lm75"}},
      {"fail", "FAIL\n", {"lock", "unbind lm75", kQueryLine, kUpdateLine, "bind lm75"}},
      {"stop request", "", {"lock", "unbind lm75", kQueryLine, "bind lm75"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherUnderTest run;
    run.system.driver = "lm75";
    run.system.program = [&](auto& folder) { folder["LogResult.txt"] = c.verdict; };
    if (c.verdict.empty()) {
      auto confirmation = run.system.confirmation;
      run.system.confirmation = [confirmation](int n) {
        std::raise(SIGINT);
        return confirmation(n);
      };
    }
    run.Go();
    if (c.verdict.empty()) {
      EXPECT_EQ(TakeHeldInterruption(), SIGINT);
    }
    std::vector<std::string> seen;
    for (const std::string& line : run.system.fleet) {
      if (line.starts_with("set ") || line.starts_with("remove record") || line.starts_with("record ")) continue;
      seen.push_back(line.starts_with("quiet KVOZEROvu.exe -explain") ? "quiet KVOZEROvu.exe -explain" : line);
    }
    EXPECT_EQ(seen, c.fleet);
    EXPECT_NE(run.system.Log().find("\nbus: simulated\nmodel: \"ZOVA Book 14\" (SKU \"ZB14-01\")\n"
                                    "kernel driver: kernel driver lm75 unbound from 0-0040 for the "
                                    "update, bound again afterwards\n"),
              std::string::npos)
        << run.system.Log();
  }
}

TEST(LauncherRun, StopRequestCancelsBeforeTheToolStartsAndWaitsForItAfter) {
  {
    LauncherUnderTest run;
    run.clock.onDelay = [](const FakeClock::Delay&) { std::raise(SIGINT); };
    EXPECT_EQ(run.Go(), 1);
    EXPECT_EQ(run.system.log,
              Concat({kWrites,
                      {"remove LogResult.txt", "read LogResult.txt", "sleep 1000", "remove dummyByte.ini", "remove PDcheck.ini",
                       "remove ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "remove KVOZEROvu.exe", "end work"}}));
    EXPECT_TRUE(run.system.folder.empty());
    EXPECT_EQ(TakeHeldInterruption(), SIGINT);
  }
  {
    LauncherUnderTest run;
    run.system.program = [](auto& folder) {
      std::raise(SIGHUP);
      folder["LogResult.txt"] = "PASS\n";
    };
    EXPECT_EQ(run.Go(), 0);
    EXPECT_EQ(run.system.log, Concat({kWrites, kToolRun, kCleanUp}));
    EXPECT_TRUE(run.system.folder.empty());
    EXPECT_EQ(TakeHeldInterruption(), SIGHUP);
  }
}
#endif

}  // namespace
}  // namespace pd::launcher

namespace pd::launcher {
namespace {

// Whatever the tool printed, the block stays at most 64 KiB with no line over 4 KiB: long lines
// are cut saying what the recording holds beyond them, and the text is cut at a line.
TEST(LauncherFleetRun, TheLogBlockIsBoundedWhateverTheToolPrinted) {
  LauncherUnderTest run;
  run.system.program = [&](auto& folder) {
    std::ofstream rec(run.system.environment.at("KVOZEROVU_RECORD"), std::ios::binary);
    rec << "# run: KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W | controller: SIM\\I2C1 | "
           "address: 0x40 | speed: 400 kHz\n";
    for (int i = 0; i < 300; ++i) rec << "t=1 stdout \"" << std::string(10000, 'x') << "\\n\"\n";
    folder["LogResult.txt"] = "FAIL\n";
  };
  run.system.explanation = "verdict: FAIL - " + std::string(100000, 'y') + "\nclass: run again\nnext: run the package again\n";
  EXPECT_EQ(run.Go(), 1);
  const std::string log = run.system.Log();
  EXPECT_LE(log.size(), 64u * 1024);
  std::size_t longest = 0;
  for (std::size_t at = 0; at < log.size();) {
    const std::size_t end = std::min(log.find('\n', at), log.size());
    longest = std::max(longest, end - at + 1);
    at = end + 1;
  }
  EXPECT_LE(longest, 4096u);
  EXPECT_NE(log.find(" more bytes in the recording)\n"), std::string::npos);
  EXPECT_NE(log.find("\nclass: run again\nnext: run the package again\noutcome: failed\nexit code: 1\n"), std::string::npos) << log.substr(0, 2000);
  EXPECT_TRUE(log.ends_with("  ... (the block ends here at 64 KiB; the recording holds the rest)\n\n"));
}

}  // namespace
}  // namespace pd::launcher
