// The launcher's run sequence on a scripted system: what it asks of the platform, in which
// order, and the exit code and messages that follow from each outcome.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/run.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_clock.h"

namespace pd::launcher {
namespace {

using pd::test::FakeClock;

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
      {"binaryfile1/binaryfile", "image"},
      {"exefile1/exefile", "tool"},
  };
  std::string failingWrite;  // the file whose write fails
  std::string startFailure;  // when set, the program cannot be started
  bool stopInStartWindow = false;  // a stop request comes after the program was made ready
  std::function<void(std::map<std::string, std::string>&)> program = [](auto&) {};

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
    if (!startFailure.empty()) {
      reason = startFailure;
      return Start::Failed;
    }
    if (stopInStartWindow) return Start::Cancelled;
    program(folder);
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
    folder.erase(std::string(fileName));
  }
};

struct LauncherUnderTest {
  ScriptedSystem system;
  FakeClock clock{system.log};
  CapturingConsole console;
  int Go() { return RunPackage(system, clock, console); }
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
// The earlier verdict removed, the pause, the tool's update and its verdict read.
const std::vector<std::string> kToolRun = {
    "remove LogResult.txt",
    "sleep 1000",
    "start KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W",
    "read LogResult.txt",
};
const std::vector<std::string> kCleanUp = {
    "remove dummyByte.ini",
    "remove PDcheck.ini",
    "remove ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin",
    "remove KVOZEROvu.exe",
    "remove LogResult.txt",
};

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
      {"ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "image"},
      {"dummyByte.ini", "dummy"},
      {"notes.txt", "mine"},
  };
  EXPECT_EQ(seen, expectedSeen);
  const std::map<std::string, std::string> after{{"Fwver.txt", "left by the tool"}, {"notes.txt", "mine"}};
  EXPECT_EQ(run.system.folder, after);
  EXPECT_EQ(run.console.both, "");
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
    EXPECT_EQ(run.console.both, "");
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
  EXPECT_EQ(run.system.log.back(), "remove PDcheck.ini");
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
                    {"remove LogResult.txt", "sleep 1000",
                     "start KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W", "remove dummyByte.ini",
                     "remove PDcheck.ini", "remove ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "remove KVOZEROvu.exe"}}));
  const std::map<std::string, std::string> after{{"notes.txt", "mine"}};
  EXPECT_EQ(run.system.folder, after);
  EXPECT_EQ(run.console.both, "");
}

#ifndef _WIN32
// Ctrl-C or a closed terminal reaches the launcher and the tool alike. Before the tool has
// started, the request cancels the run and takes the payloads away; once it runs, the launcher
// waits for its verdict and cleans up, and the request is left for the caller to honour.
TEST(LauncherRun, StopRequestCancelsBeforeTheToolStartsAndWaitsForItAfter) {
  {
    LauncherUnderTest run;
    run.clock.onDelay = [](const FakeClock::Delay&) { std::raise(SIGINT); };
    EXPECT_EQ(run.Go(), 1);
    EXPECT_EQ(run.system.log,
              Concat({kWrites,
                      {"remove LogResult.txt", "sleep 1000", "remove dummyByte.ini", "remove PDcheck.ini",
                       "remove ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "remove KVOZEROvu.exe"}}));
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
