// A recording explains itself: the update run by the simulated-bus tool against each fault of the
// virtual controller that can fail it, recorded, then explained by "-explain"; the explanation's
// verdict, step and transfer held against what the fault did.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "flashtool/controller/explain.h"
#include "sim/sim.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/sim_tool_folder.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

std::string BuiltInImageText() {
  const std::vector<std::uint8_t> image = sim::BuiltInImage();
  return std::string(image.begin(), image.end());
}

struct Recorded {
  ProcessResult update;
  std::string recording;
  std::string verdict;  // LogResult.txt
};

// The update on a bench with these device keys, recorded.
Recorded RecordUpdate(const std::string& deviceKeys, bool redriver = false) {
  SimToolFolder f;
  if (redriver) f.dir.WriteFile("PDcheck.ini", "0\r\n0\r\n1");
  f.dir.WriteFile("i2c-sim.ini", "[controller I2C1]\n[device I2C1 0x40]\n" + deviceKeys);
  f.dir.WriteFile("fw.bin", BuiltInImageText());
  const ScopedVariable record("KVOZEROVU_RECORD", "rec.log");
  Recorded r;
  r.update = f.Run({"0x40", "1", "fw.bin", "W"});
  r.recording = f.dir.ReadFile("rec.log");
  if (f.dir.Exists("LogResult.txt")) r.verdict = f.dir.ReadFile("LogResult.txt");
  return r;
}

// The recording's transfers as requests ("W FF FE 04 01"), numbered from 1 as the faults count.
std::vector<std::string> TransferRequests(const std::string& recording) {
  std::vector<std::string> requests;
  for (const std::string& line : TextLines(WithoutConsoleLines(recording))) {
    if (!IsRunLine(line)) requests.push_back(RequestOf(line));
  }
  return requests;
}

// The number (from 1) of the `nth` transfer whose request starts with `start`; `nth` -1: the last.
std::size_t Find(const std::vector<std::string>& requests, const std::string& start, int nth = 1) {
  std::size_t found = 0;
  int seen = 0;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!requests[i].starts_with(start)) continue;
    found = i + 1;
    if (++seen == nth) return found;
  }
  if (nth < 0 && found) return found;
  ADD_FAILURE() << "no transfer " << nth << " starting \"" << start << "\"";
  return 0;
}

// The explanation the tool prints for the file, and its exit code, checked against the library's.
Explanation ExplainAsTheToolDoes(const std::string& recording) {
  SimToolFolder f;
  f.dir.WriteFile("rec.log", recording);
  const ProcessResult r = f.Run({"-explain", "rec.log"});
  const Explanation e = ExplainRecording(ParseRecording(recording, "rec.log"));
  EXPECT_EQ(r.Out, e.Text);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.ExitCode, e.ExitCode());
  EXPECT_TRUE(e.Text.starts_with(e.Verdict + "\n"));
  EXPECT_TRUE(e.Verdict.starts_with("verdict: "));
  return e;
}

TEST(ExplainProcess, ACleanUpdateExplainsAsPassWithItsStepsAddingUpToItsUsedTime) {
  const Recorded clean = RecordUpdate("");
  ASSERT_EQ(clean.verdict, "PASS\r\n");
  const Explanation e = ExplainAsTheToolDoes(clean.recording);
  EXPECT_EQ(e.Ending, RunEnding::Pass);
  EXPECT_EQ(e.ExitCode(), 0);
  EXPECT_FALSE(e.WrongTransfer);
  std::vector<RunStep> steps;
  std::uint64_t us = 0;
  for (const ExplainedStep& s : e.Steps) {
    steps.push_back(s.Step);
    us += s.Microseconds;
  }
  EXPECT_EQ(steps, (std::vector<RunStep>{RunStep::TcpcExit, RunStep::Identification, RunStep::FlashMode, RunStep::Erase,
                                         RunStep::Programming, RunStep::Verifying, RunStep::Signature,
                                         RunStep::LeavingFlashMode, RunStep::Reset}));
  EXPECT_EQ(e.Steps.back().Last, TransferRequests(clean.recording).size());
  float used = 0;
  const std::size_t at = clean.update.Out.find("Used Time= ");
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(std::sscanf(clean.update.Out.c_str() + at, "Used Time= %f s", &used), 1);
  // The tool's clock counts whole milliseconds.
  EXPECT_LE(std::fabs(static_cast<double>(us) / 1000.0 - static_cast<double>(used) * 1000.0), 1.0) << e.Text;
  EXPECT_NE(e.Text.find("the tool printed \"Used Time= "), std::string::npos) << e.Text;
  EXPECT_NE(e.Text.find("blocks read and compared, all matched"), std::string::npos) << e.Text;
}

TEST(ExplainProcess, EachFaultThatCanFailTheUpdateIsNamedWhereItActed) {
  // The transfers of a clean run, where the faults are put.
  const std::vector<std::string> clean = TransferRequests(RecordUpdate("").recording);
  const std::size_t id = Find(clean, "WR FF C0 / 4");
  const std::size_t erase = Find(clean, "W FF FE 07 01");
  const std::size_t data = Find(clean, "W FF F7 ", 7);        // page 3 of block 0, its first chunk
  // Block 2, its first page (the first page read is the erase's, of page 0).
  const std::size_t verify = Find(clean, "WR FF F7 / 256", 10);
  const std::size_t signature = Find(clean, "W FF FA 40");
  const std::size_t reset = Find(clean, "WR FF D3 / 1");
  // The second write-enable group is the first page's of programming; its status read is the fault's.
  const std::size_t firstPageStatus = Find(clean, "W FF FE 04 01", 2) + 2;
  const std::size_t eraseStatus = Find(clean, "W FF FE 04 01", 1) + 2;

  struct Case {
    std::string what;
    std::string faults;
    bool redriver;
    RunEnding ending;
    RunStep step;
    // The transfer the explanation must name: a number of the clean run, or found in the faulted one.
    std::function<std::size_t(const std::vector<std::string>&)> transfer;
    int block;  // -1: none
  };
  auto at = [](std::size_t n) { return [n](const std::vector<std::string>&) { return n; }; };
  auto last = [](std::string start) { return [start](const std::vector<std::string>& r) { return Find(r, start, -1); }; };
  const std::string n = std::to_string(data), v = std::to_string(verify);
  const std::vector<Case> cases = {
      {"nack at a data write", "fault = nack at " + n + "\n", false, RunEnding::Fail, RunStep::Programming, at(data), 0},
      {"partial at a data write", "fault = partial 3 at " + n + "\n", false, RunEnding::Fail, RunStep::Programming, at(data), 0},
      {"stretch at a verify read", "fault = stretch at " + v + "\n", false, RunEnding::Fail, RunStep::Verifying, at(verify), 2},
      {"unknown error at a data write", "fault = unknown at " + n + "\n", false, RunEnding::Fail, RunStep::Programming, at(data), 0},
      {"a platform throw at a data write", "fault = throw at " + n + "\n", false, RunEnding::Error, RunStep::Programming, at(data), 0},
      {"power loss in the TCPC exit", "fault = power-loss at 1\n", false, RunEnding::Fail, RunStep::TcpcExit, at(1), -1},
      {"power loss at the identification", "fault = power-loss at " + std::to_string(id) + "\n", false, RunEnding::Fail,
       RunStep::Identification, at(id), -1},
      {"power loss at the erase", "fault = power-loss at " + std::to_string(erase) + "\n", false, RunEnding::Fail,
       RunStep::Erase, at(erase), -1},
      {"power loss in programming", "fault = power-loss at " + n + "\n", false, RunEnding::Fail, RunStep::Programming, at(data), 0},
      {"power loss in verifying", "fault = power-loss at " + v + "\n", false, RunEnding::Fail, RunStep::Verifying, at(verify), 2},
      {"power loss at the signature", "fault = power-loss at " + std::to_string(signature) + "\n", false, RunEnding::Fail,
       RunStep::Signature, at(signature), -1},
      // The flash holds the signed image: the tool's verdict is PASS, and the explanation says the reset did not reach it.
      {"power loss at the reset", "fault = power-loss at " + std::to_string(reset) + "\n", false, RunEnding::Pass,
       RunStep::Reset, at(reset), -1},
      {"stuck bits", "fault = stuck-bits 0x1234 0xFF\n", false, RunEnding::Fail, RunStep::Verifying,
       [](const std::vector<std::string>& r) { return Find(r, "WR FF F7 / 256", 0x12 + 2); }, 4},
      {"not ready for the erase", "fault = not-ready 1\n", false, RunEnding::Fail, RunStep::Erase, at(eraseStatus), -1},
      {"not ready for the first page", "fault = not-ready 2\n", false, RunEnding::Fail, RunStep::Programming,
       at(firstPageStatus), 0},
      {"an erase that never ends", "fault = erase-stuck\n", false, RunEnding::Fail, RunStep::Erase, last("WR FF FF / 1"), -1},
      {"no hand-over", "fault = no-handover\n", true, RunEnding::Pass, RunStep::HandOver, last("WR 1E / 1"), -1},
      {"no restart after the reset", "fault = no-restart\n", true, RunEnding::NotConfirmed, RunStep::Restart, last("WR 1A / 1"), -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Recorded run = RecordUpdate(c.faults, c.redriver);
    const Explanation e = ExplainAsTheToolDoes(run.recording);
    EXPECT_EQ(RunEndingName(e.Ending), std::string(RunEndingName(c.ending))) << e.Text;
    // The explanation's verdict is the tool's own.
    const bool passed = c.ending == RunEnding::Pass || c.ending == RunEnding::NotConfirmed;
    EXPECT_EQ(run.verdict, passed ? "PASS\r\n" : "FAIL\r\n");
    EXPECT_EQ(e.ExitCode(), c.ending == RunEnding::Pass ? 0 : 1);
    ASSERT_TRUE(e.WrongTransfer) << e.Text;
    EXPECT_EQ(*e.WrongTransfer, c.transfer(TransferRequests(run.recording))) << e.Text;
    EXPECT_EQ(RunStepName(e.WrongStep), std::string(RunStepName(c.step))) << e.Text;
    EXPECT_EQ(e.WrongBlock, c.block) << e.Text;
    // A failed verify names the first address the tool reported.
    const std::size_t said = run.update.Out.find("Verify fail at ");
    if (said != std::string::npos) {
      int k = 0, byte = 0, address = -1;
      ASSERT_EQ(std::sscanf(run.update.Out.c_str() + said, "Verify fail at %d K %d Byte,Bin address %d", &k, &byte, &address), 3);
      ASSERT_TRUE(e.DifferingAddress) << e.Text;
      EXPECT_EQ(static_cast<int>(*e.DifferingAddress), address) << e.Text;
      EXPECT_NE(e.Text.find("the tool printed there: \"Verify fail at "), std::string::npos) << e.Text;
    }
    // A recording of an older build, without the console lines, tells the same.
    const Explanation older = ExplainRecording(ParseRecording(WithoutConsoleLines(run.recording), "older.log"));
    EXPECT_EQ(older.Ending, e.Ending) << older.Text;
    EXPECT_EQ(older.WrongTransfer, e.WrongTransfer) << older.Text;
    EXPECT_EQ(older.WrongStep, e.WrongStep) << older.Text;
    // Without the tool's message, a differing byte shows only where the run wrote the page.
    if (e.Text.find("the page was never programmed in this run") == std::string::npos) {
      EXPECT_EQ(older.DifferingAddress, e.DifferingAddress) << older.Text;
    }
  }
}

// A recording cut off mid-programming (the PC lost its power, the process was killed) ends with
// no end: the last step reached and what the controller holds.
TEST(ExplainProcess, ARecordingThatStopsMidProgrammingIsCutOffAndSaysWhatTheControllerHolds) {
  const std::string recording = RecordUpdate("").recording;
  const std::vector<std::string> lines = TextLines(recording);
  const std::vector<std::string> requests = TransferRequests(recording);
  const std::size_t stop = Find(requests, "W FF F7 ", 40);  // block 4, page 3, its second chunk
  std::string cut;
  std::size_t transfers = 0;
  for (const std::string& line : lines) {
    if (!IsRunLine(line) && !IsConsoleLine(line) && ++transfers > stop) break;
    cut += line + "\n";
  }
  for (const std::string& text : {cut, WithoutConsoleLines(cut)}) {
    const Explanation e = ExplainAsTheToolDoes(text);
    EXPECT_EQ(e.Ending, RunEnding::CutOff) << e.Text;
    EXPECT_EQ(e.ExitCode(), 1);
    EXPECT_EQ(e.WrongTransfer, stop);
    EXPECT_EQ(e.WrongStep, RunStep::Programming);
    EXPECT_EQ(e.WrongBlock, 4);
    EXPECT_NE(e.Verdict.find("half-programmed"), std::string::npos) << e.Verdict;
  }
}

// What is no recording is said, with exit code 2; the operation needs no bench and no settings.
TEST(ExplainProcess, WhatIsNoRecordingEndsWithTwoAndTheReason) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nclock = nonsense\n");  // a broken bench is never read
  f.dir.WriteFile("notes.txt", "shopping list\n");
  f.dir.WriteFile("empty.log", "");
  std::filesystem::create_directory(f.dir / "folder.log");
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"-explain"}, "Error: -explain takes the one recording file to explain: " PD_TOOL_SIM_EXE " -explain <recording>\n"},
      {{"-EXPLAIN", "missing.log"}, "Error: cannot read the recording \"missing.log\": there is no such file\n"},
      {{"-explain", "folder.log"}, "Error: cannot read the recording \"folder.log\": not a regular file\n"},
      {{"-explain", "notes.txt"},
       "Error: notes.txt is no recording: line 1: a transfer line holds \" => \" between the transfer and its result\n"},
      {{"-explain", "empty.log"}, "Error: empty.log is no recording: it holds no run line and no transfer\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const ProcessResult r = f.Run(c.args);
    EXPECT_EQ(r.ExitCode, 2);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err, c.err);
  }
}

}  // namespace
}  // namespace pd::test

namespace pd::test {
namespace {

// A recorded run of another operation than the update, on a bench with these device keys.
std::string RecordOperation(const std::vector<std::string>& args, const std::string& deviceKeys,
                            const std::string& image = BuiltInImageText()) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", "[controller I2C1]\n[device I2C1 0x40]\n" + deviceKeys);
  f.dir.WriteFile("fw.bin", image);
  const ScopedVariable record("KVOZEROVU_RECORD", "rec.log");
  f.Run(args);
  return f.dir.ReadFile("rec.log");
}

// Another operation that failed is no "ENDED"; what the launcher's confirmation found turns a PASS
// into NOT CONFIRMED with the advice for it; a recording of several runs, or with a "#" line that
// is no run line, says so.
TEST(ExplainProcess, OtherOperationsFindingsAndLaterRunsAreTold) {
  struct Case {
    std::string what;
    std::string recording;
    std::vector<std::string> finding;  // the word after the recording, if any
    std::string verdict;               // how the verdict line starts
    std::string failureClass;
    std::string said;  // a line the explanation holds
  };
  const std::string pass = RecordUpdate("").recording;
  const std::string version = RecordOperation({"0x40", "1", "V"}, "");
  std::string newer = BuiltInImageText();
  newer[0x4B] = 0x04;  // the image holds 0.04, the controller runs 0.03
  const std::vector<Case> cases = {
      {"a read-back the controller stopped answering", RecordOperation({"0x40", "1", "out.bin", "4", "L"}, "fault = power-loss at 20\n"),
       {}, "verdict: FAIL - from transfer 20 (read-back) on, the controller acknowledged nothing", "power cycle", "first failed transfer: transfer 20 (read-back)"},
      {"a confirmation that finds the old version", RecordOperation({"0x40", "1", "fw.bin", "F"}, "", newer), {},
       "verdict: FAIL - the tool said \"Fw version mismatch: the controller runs 0.03, the image holds 0.04\"", "run again",
       "next: restart the PC and run the package again"},
      {"a version query that ran", version, {}, "verdict: ENDED - the run ran to its end", "none", "next: nothing\n"},
      {"a PASS the launcher found not started", pass, {"not-started"},
       "verdict: NOT CONFIRMED - the image was written, verified and signed; but the firmware did not start after the update",
       "power cycle", "confirmation: not-started (the launcher's, after the update)"},
      {"a PASS the launcher found running another version", pass, {"version=0.03"},
       "verdict: NOT CONFIRMED - the image was written, verified and signed; but the controller reports firmware 0.03 after the update",
       "run again", "next: restart the PC and run the package again; the log's \"controller after\" shows what it reported"},
      {"a PASS whose version could not be read", pass, {"unreadable"},
       "verdict: NOT CONFIRMED - the image was written, verified and signed; but the firmware's version could not be read",
       "run again", "next: restart the PC and run the package again; if the version still cannot be read"},
      {"a PASS the launcher confirmed", pass, {"confirmed"}, "verdict: PASS - the image was written, verified and signed",
       "none", "next: nothing; the record is written for the detection rule"},
      {"a PASS alone", pass, {}, "verdict: PASS - the image was written, verified and signed", "none",
       "next: nothing; the launcher confirms that the controller runs the new firmware"},
      // An address a kernel driver holds (Linux) is no other program's, and holding it is no passing
      // condition: the driver must be let go of.
      {"the address held by a kernel driver",
       "# run: KVOZEROvu 0x40 1 fw.bin W | controller: /dev/i2c-3 | address: 0x40 | speed: 400 kHz\n"
       "t=0 FromId  => no device\n"
       "t=0 stderr \"Error: Slave address 0x40 on bus /dev/i2c-3 is in use by the kernel driver tcpci (device 3-0040). "
       "The update package unbinds it for its run and binds it again\\n\"\n",
       {}, "verdict: REFUSED - the tool could not open its device: the kernel driver tcpci holds the address", "service",
       "went wrong at the run's opening of its device: no device: a kernel driver holds the address\n"},
      {"two runs in one recording", version + version, {}, "verdict: ENDED", "none", "runs: the first of 2 runs is explained"},
      {"a \"#\" line that is no run line", version.substr(0, version.find('\n') + 1) + "# a note\n" + version.substr(version.find('\n') + 1),
       {}, "verdict: ENDED", "none", "note: line 2 is a \"#\" line that is no run line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimToolFolder f;
    f.dir.WriteFile("rec.log", c.recording);
    std::vector<std::string> args{"-explain", "rec.log"};
    args.insert(args.end(), c.finding.begin(), c.finding.end());
    const ProcessResult r = f.Run(args);
    EXPECT_EQ(r.Err, "");
    EXPECT_TRUE(r.Out.starts_with(c.verdict)) << r.Out;
    EXPECT_NE(r.Out.find("\nclass: " + c.failureClass + "\n"), std::string::npos) << r.Out;
    EXPECT_NE(r.Out.find(c.said), std::string::npos) << r.Out;
    EXPECT_EQ(r.ExitCode, c.verdict.starts_with("verdict: PASS") || c.verdict.starts_with("verdict: ENDED") ? 0 : 1) << r.Out;
  }
  SimToolFolder f;
  f.dir.WriteFile("rec.log", pass);
  const ProcessResult bad = f.Run({"-explain", "rec.log", "maybe"});
  EXPECT_EQ(bad.ExitCode, 2);
  EXPECT_EQ(bad.Out, "");
  EXPECT_NE(bad.Err.find("not \"maybe\""), std::string::npos) << bad.Err;
}

}  // namespace
}  // namespace pd::test
