// Injected failures through the built simulated package, each on a simulated PC of its own: the
// log block of every failed run says the tool's verdict, the diagnosis, the failure class and the
// advice, and its explanation names the step, the first failed transfer, and the block and the
// flash address where there is one. The largest failing run (a power loss in programming) keeps
// its block bounded and costs the launcher little beyond the tool's own time.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kImageName = "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin";

// The advice of the README's table of exit codes, as the block's `next:` says it.
const std::string kRunAgainStep = "run the package again; if the same step fails again, send the log and the recording to support";
const std::string kNoAnswer =
    "power the PC off and on, then run the package again; if the controller still does not answer, it needs service "
    "(send the log and the recording to support)";
const std::string kStopped =
    "power the PC off and on, then run the package again; if the controller stops answering again, send the log and the "
    "recording to support";
const std::string kEraseAgain = "run the package again; if the erase fails again, send the log and the recording to support";
const std::string kVerify =
    "run the package again; a second FAIL on the same PC points to the flash (send the log and the recording to support)";
const std::string kPlatform =
    "check the platform's I2C driver, then run the package again; if the error repeats, send the log and the recording "
    "to support";
const std::string kNotStarted =
    "power the PC off and on (a full power cycle restarts the controller), then run the package again; if it persists, "
    "the controller needs service";
const std::string kOtherVersion = "restart the PC and run the package again; the log's \"controller after\" shows what it reported";
const std::string kDoesNotFit = "this package does not fit this controller: send the log and the recording to support";
const std::string kBattery = "connect the power adapter (or charge the battery to 25% or more), then run the package again";
const std::string kInUse = "close the other program that holds the address, or let the engine retry later";
const std::string kNoController = "check the platform's I2C driver (the tool found no I2C controller), then run the package again";

struct PackageRun {
  ProcessResult result;
  std::string block;     // the log's last block
  std::string recording; // the update's recording, when kept
  double seconds = 0;    // the launcher's wall time
};

// The simulated package on a PC of its own, its bench the [sim] keys and the bus sections given.
PackageRun RunPackage(const std::string& simKeys, const std::string& bus) {
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", "[sim]\npc = pc\n" + simKeys + bus);
  PackageRun run;
  const auto start = std::chrono::steady_clock::now();
  run.result = RunProcess(PD_LAUNCHER_SIM_EXE, {PD_LAUNCHER_SIM_EXE}, dir.path());
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const fs::path logs = dir / "pc/var/log/pd-update";
  if (fs::exists(logs / "pd-update.log")) {
    const std::string log = ReadWhole(logs / "pd-update.log");
    run.block = log.substr(log.rfind("=== pd-update run"));
  }
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    if (entry.path().extension() == ".rec") run.recording = ReadWhole(entry.path());
  }
  return run;
}

std::string Device(const std::string& keys) { return "[controller I2C1]\n[device I2C1 0x40]\n" + keys; }

// The value of a fact of the block ("class"), or of an indented line of its explanation.
std::optional<std::string> Fact(const std::string& block, const std::string& key) {
  const std::string start = "\n" + key + ": ";
  const std::size_t at = block.find(start);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t from = at + start.size();
  return block.substr(from, block.find('\n', from) - from);
}

// The transfers of a clean run, numbered from 1 as the faults count them.
std::vector<std::string> CleanRequests() {
  static const std::vector<std::string> requests = [] {
    const PackageRun clean = RunPackage("", Device(""));
    EXPECT_EQ(clean.result.ExitCode, 0) << clean.block;
    std::vector<std::string> list;
    bool inUpdate = false;
    for (const std::string& line : TextLines(WithoutConsoleLines(clean.recording))) {
      if (IsRunLine(line)) {
        inUpdate = true;
        continue;
      }
      if (inUpdate) list.push_back(RequestOf(line));
    }
    return list;
  }();
  return requests;
}

// The number of the `nth` transfer of the clean run whose request starts with `start`.
std::size_t Nth(const std::string& start, int nth = 1) {
  const std::vector<std::string> requests = CleanRequests();
  int seen = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].starts_with(start) && ++seen == nth) return i + 1;
  }
  ADD_FAILURE() << "no transfer " << nth << " starting \"" << start << "\"";
  return 0;
}

TEST(FailureTable, EachInjectedFailureIsDiagnosedClassedAndAdvisedInTheLogBlock) {
  const std::string data = std::to_string(Nth("W FF F7 ", 2 * 4 * 10 + 1));  // block 10, page 0, its first chunk
  // Block 20's first page of the verify, which reads the image's 57 blocks last.
  int pageReads = 0;
  for (const std::string& r : CleanRequests()) pageReads += r.starts_with("WR FF F7 / 256");
  const std::string verify = std::to_string(Nth("WR FF F7 / 256", pageReads - 4 * 57 + 4 * 20 + 1));
  const std::string programming28 = std::to_string(Nth("W FF F7 ", 2 * 4 * 28 + 1));
  const std::string reset = std::to_string(Nth("W FF D1 01"));
  struct Case {
    std::string what;
    std::string sim;  // [sim] keys
    std::string bus;  // the bus sections
    std::string verdict;    // the block's verdict (LogResult.txt)
    std::string diagnosis;  // how the diagnosis starts
    std::string failureClass;
    std::string next;
    std::string step;                   // "" none: the explanation's "step:" line, block included
    std::optional<std::string> failed;  // the first failed transfer's number; none when every one went through
    std::optional<std::string> address;  // the first differing flash address
  };
  const std::string data10 = "programming, block 10";
  const std::vector<Case> cases = {
      {"a NAK at the chip id", "", Device("fault = nack at 3\n"), "FAIL", "FAIL - transfer 3 (identification) did not go through", "run again", kRunAgainStep, "identification", "3", {}},
      {"a stretch at the chip id", "", Device("fault = stretch at 3\n"), "FAIL", "FAIL - transfer 3 (identification) did not go through: ClockStretchTimeout", "run again", kRunAgainStep, "identification", "3", {}},
      {"an unknown error at the chip id", "", Device("fault = unknown at 3\n"), "FAIL", "FAIL - transfer 3 (identification) did not go through", "run again", kRunAgainStep, "identification", "3", {}},
      {"a controller that never answers", "", Device("fault = nack always\n"), "FAIL", "FAIL - the controller never answered at 0x40", "power cycle", kNoAnswer, "TCPC exit", "1", {}},
      {"no device at 0x40", "", "[controller I2C1]\n", "FAIL", "FAIL - the controller never answered at 0x40", "power cycle", kNoAnswer, "TCPC exit", "1", {}},
      {"power lost before the run", "", Device("fault = power-loss at 1\n"), "FAIL", "FAIL - the controller never answered at 0x40", "power cycle", kNoAnswer, "TCPC exit", "1", {}},
      {"a NAK in the TCPC exit", "", Device("fault = nack at 2\n"), "FAIL", "FAIL - transfer 2 (TCPC exit) did not go through", "run again", kRunAgainStep, "TCPC exit", "2", {}},
      {"a NAK entering flash mode", "", Device("fault = nack at 4\n"), "FAIL", "FAIL - transfer 4 (flash mode) did not go through", "run again", kRunAgainStep, "flash mode", "4", {}},
      {"a NAK at the erase's write enable", "", Device("fault = nack at 5\n"), "FAIL", "FAIL - transfer 5 (erase) did not go through", "run again", kRunAgainStep, "erase", "5", {}},
      {"a NAKed status read before the erase", "", Device("fault = nack at 7\n"), "FAIL", "FAIL - transfer 7 (erase) did not go through: SlaveAddressNotAcknowledged: the status before the erase could not be read", "run again", kRunAgainStep, "erase", "7", {}},
      {"a NAKed erase command", "", Device("fault = nack at 8\n"), "FAIL", "FAIL - the erase command, transfer 8, did not go through (SlaveAddressNotAcknowledged): the erase did not happen; the tool found the flash not erased and stopped before programming", "run again", kEraseAgain, "erase", "8", {}},
      {"an erase command cut short", "", Device("fault = partial 1 at 8\n"), "FAIL", "FAIL - the erase command, transfer 8, did not go through (PartialTransfer): the erase did not happen; the tool found the flash not erased and stopped before programming", "run again", kEraseAgain, "erase", "8", {}},
      {"an erase that never ends", "", Device("fault = erase-stuck\n"), "FAIL", "FAIL - the erase never finished", "run again", kEraseAgain, "erase", {}, {}},
      {"not ready for the erase", "", Device("fault = not-ready 1\n"), "FAIL", "FAIL - the controller was not ready for the erase", "run again", kEraseAgain, "erase", {}, {}},
      {"not ready for the first page", "", Device("fault = not-ready 2\n"), "FAIL", "FAIL - the controller was not ready to program block 0", "run again", kVerify, "programming, block 0", {}, "0x000000"},
      {"not ready for the signature", "", Device("fault = not-ready 230\n"), "FAIL", "FAIL - the controller was not ready for the signature", "run again", kVerify, "signature", {}, {}},
      {"a NAK at a data write", "", Device("fault = nack at " + data + "\n"), "FAIL", "FAIL - transfer " + data + " (programming, block 10) did not go through", "run again", kVerify, data10, data, "0x002800"},
      {"a data write cut short", "", Device("fault = partial 3 at " + data + "\n"), "FAIL", "FAIL - transfer " + data + " (programming, block 10) did not go through: PartialTransfer", "run again", kVerify, data10, data, "0x002801"},
      {"an unknown error at a data write", "", Device("fault = unknown at " + data + "\n"), "FAIL", "FAIL - transfer " + data + " (programming, block 10) did not go through", "run again", kVerify, data10, data, "0x002800"},
      {"a stretch at a verify read", "", Device("fault = stretch at " + verify + "\n"), "FAIL", "FAIL - transfer " + verify + " (verifying, block 20) did not go through: ClockStretchTimeout", "run again", kVerify, "verifying, block 20", verify, "0x005000"},
      {"a platform failure at a data write", "", Device("fault = throw at " + data + "\n"), "FAIL", "ERROR - transfer " + data + " (programming, block 10) failed: 0x8007045D", "service", kPlatform, data10, data, {}},
      {"a platform failure in the erase", "", Device("fault = throw at 500\n"), "FAIL", "ERROR - transfer 500 (erase) failed: 0x8007045D", "service", kPlatform, "erase", "500", {}},
      {"power lost in programming", "", Device("fault = power-loss at " + programming28 + "\n"), "FAIL", "FAIL - from transfer " + programming28 + " (programming) on, the controller acknowledged nothing", "power cycle", kStopped, "programming, block 28", programming28, "0x000000"},
      {"power lost in verifying", "", Device("fault = power-loss at " + verify + "\n"), "FAIL", "FAIL - from transfer " + verify + " (verifying) on, the controller acknowledged nothing", "power cycle", kStopped, "verifying, block 20", verify, "0x005000"},
      {"a stuck flash bit", "", Device("fault = stuck-bits 0x1000 0x01\n"), "FAIL", "FAIL - the verify found flash address 0x001000 (block 4, byte 0) reading 1A where the image has 1B", "run again", kVerify, "verifying, block 4", {}, "0x001000"},
      {"a chip the tool does not know", "", Device("chip-id = 13 14 00 00\n"), "FAIL", "FAIL - the controller answered with chip id 13 14 00 00, which the tool does not know", "does not fit", kDoesNotFit, "identification", {}, {}},
      {"a firmware that never starts", "", Device("fault = no-restart\n"), "PASS", "NOT CONFIRMED - the image was written, verified and signed; but the firmware did not start after the update", "power cycle", kNotStarted, "", {}, {}},
      {"a firmware reporting its old version", "", Device("fault = stale-version\n"), "PASS", "NOT CONFIRMED - the image was written, verified and signed; but the controller reports firmware 0.03 after the update", "run again", kOtherVersion, "", {}, {}},
      {"a reset that is not acknowledged", "", Device("fault = nack at " + reset + "\n"), "PASS", "NOT CONFIRMED - the image was written, verified and signed; but the firmware did not start after the update", "power cycle", kNotStarted, "reset", reset, {}},
      {"a nearly empty battery", "power = battery 10\n", Device(""), "none", "REFUSED - the tool refused to erase the flash: the PC runs on its battery, charged to 10%", "retry later", kBattery, "", {}, {}},
      {"the address in use", "", "[controller I2C1]\nin-use = 0x40\n[device I2C1 0x40]\n", "none", "REFUSED - the tool could not open its device: the address is in use by another program", "retry later", kInUse, "", {}, {}},
      {"no I2C controller", "", "", "none", "REFUSED - the tool ended before it opened a device", "service", kNoController, "", {}, {}},
  };
  // Each run is a launcher of its own on a PC of its own: they run side by side.
  std::vector<std::future<PackageRun>> runs;
  for (const Case& c : cases) runs.push_back(std::async(std::launch::async, [&c] { return RunPackage(c.sim, c.bus); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    const PackageRun run = runs[i].get();
    const std::string& b = run.block;
    // A passing condition is "try again later" (3 on POSIX), any other failure 1.
    EXPECT_EQ(run.result.ExitCode, c.failureClass == "retry later" ? 3 : 1) << b;
    EXPECT_EQ(Fact(b, "verdict"), c.verdict) << b;
    ASSERT_TRUE(Fact(b, "diagnosis")) << b;
    EXPECT_TRUE(Fact(b, "diagnosis")->starts_with(c.diagnosis)) << b;
    EXPECT_EQ(Fact(b, "class"), c.failureClass) << b;
    EXPECT_EQ(Fact(b, "next"), c.next) << b;
    // The explanation in the block, where the tool recorded its run.
    if (!c.step.empty()) {
      EXPECT_EQ(Fact(b, "    step"), c.step) << b;
    }
    if (c.failed) {
      EXPECT_TRUE(Fact(b, "  first failed transfer").value_or("").starts_with("transfer " + *c.failed + " (")) << b;
    } else if (b.find("\n  first failed transfer: ") != std::string::npos) {
      EXPECT_EQ(Fact(b, "  first failed transfer"), "none (every transfer went through)") << b;
    }
    // An erase that did not happen leaves the old firmware: the block says so.
    if (c.next == kEraseAgain && c.failed) {
      EXPECT_NE(b.find("\n  controller left: its flash untouched (the erase did not happen)"), std::string::npos) << b;
    }
    EXPECT_EQ(Fact(b, "  first differing flash address"), c.address) << b;
    // The explanation's own class and advice are the block's.
    if (b.find("\n--- explanation") != std::string::npos) {
      EXPECT_EQ(Fact(b, "  class"), c.failureClass) << b;
      EXPECT_EQ(Fact(b, "  next"), c.next) << b;
    }
  }
}

// The largest failing run: a power loss in programming makes the verify report every byte. The
// block stays under 64 KiB with no line over 4 KiB, and the launcher costs little more than the
// tool's own run of the same update.
TEST(FailureTable, APowerLossInProgrammingGivesABoundedBlockAndCostsTheLauncherLittle) {
  const std::string at = std::to_string(Nth("W FF F7 ", 2 * 4 * 28 + 1));
  const PackageRun run = RunPackage("", Device("fault = power-loss at " + at + "\n"));
  ASSERT_EQ(run.result.ExitCode, 1) << run.block;
  std::size_t longest = 0;
  for (const std::string& line : TextLines(run.block)) longest = std::max(longest, line.size() + 1);
  EXPECT_LT(run.block.size(), 64u * 1024) << run.block.size();
  EXPECT_LE(longest, 4096u);
  std::printf("power loss in programming: log block %zu bytes, longest line %zu bytes\n", run.block.size(), longest);
  // The verify's first messages, then their count and range.
  EXPECT_NE(run.block.find("Byte,Bin address 7 ... "), std::string::npos) << run.block;
  EXPECT_NE(run.block.find(" bytes differ, 0x000000 to 0x00"), std::string::npos) << run.block;

  // The tool's own runs alone on the same bench: the query before, the update recording as the
  // launcher has it record, and the explanation of that recording.
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", "[sim]\n" + Device("fault = power-loss at " + at + "\n"));
  dir.WriteFile(kImageName, ReadWhole(PD_CARRIED_IMAGE));
  dir.WriteFile("PDcheck.ini", "0\r\n0\r\n0");
  dir.WriteFile("dummyByte.ini", "1");
  auto timed = [&](const std::vector<std::string>& args, int exitCode) {
    const auto start = std::chrono::steady_clock::now();
    const ProcessResult r = RunProcess("/usr/bin/env", args, dir.path());
    EXPECT_EQ(r.ExitCode, exitCode) << r.Out << r.Err;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  // The launcher's time beyond its pause (1 s before the tool, as the package always has) less
  // the tool's runs alone. Another job on the machine stretches one run and not the other: the
  // launcher's and the tool's runs are timed together again, up to three times, and the least
  // excess counts. Under the sanitizers every start of a program and every write of the carried
  // tool costs a multiple of its time, unevenly from run to run: the figures are printed once, the
  // cost is held in the plain build.
  constexpr bool kCostHeld =
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
      false;
#else
      true;
#endif
#else
      true;
#endif
  double excess = 0;
  for (int attempt = 0; attempt < 3; ++attempt) {
    const PackageRun again = attempt == 0 ? PackageRun{} : RunPackage("", Device("fault = power-loss at " + at + "\n"));
    const double launcherSeconds = (attempt == 0 ? run : again).seconds - 1.0;
    const double query = timed({"env", PD_TOOL_SIM_EXE, "0x40", "1", kImageName, "Q"}, 1);
    const double update = timed({"env", "KVOZEROVU_RECORD=rec.rec", PD_TOOL_SIM_EXE, "0x40", "1", kImageName, "W"}, 0);
    const double explain = timed({"env", PD_TOOL_SIM_EXE, "-explain", "rec.rec"}, 1);
    const double toolSeconds = query + update + explain;
    std::printf("power loss in programming: the launcher %.3f s beyond its pause; the tool's runs alone %.3f s "
                "(update %.3f s, query %.3f s, explanation %.3f s)\n",
                launcherSeconds, toolSeconds, update, query, explain);
    excess = attempt == 0 ? launcherSeconds - toolSeconds : std::min(excess, launcherSeconds - toolSeconds);
    if (excess <= 0.5 || !kCostHeld) break;
  }
  if (kCostHeld) {
    EXPECT_LE(excess, 0.5);
  }
}

}  // namespace
}  // namespace pd::test
