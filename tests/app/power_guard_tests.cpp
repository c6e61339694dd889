// The power check before an erase: the update (W) and the whole-flash erase (C) on the virtual
// controller, for each power state the system can report.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "flashtool/app/entry.h"
#include "flashtool/app/power_guard.h"
#include "sim/sim.h"
#include "tests/support/capturing_console.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"

namespace pd::test {
namespace {

using External = PowerStatus::External;

// Counts the readings and notes how many transfers the bus had seen at the first.
class WatchedPower final : public PowerSource {
 public:
  // The bus is kept by reference and must outlive this object; RunWith declares it first for that
  // reason.
  WatchedPower(PowerStatus status, const sim::SimBus& bus) : status_(status), bus_(bus) {}
  PowerStatus Read() override {
    // The old value of the counter is tested, so the transcript is measured at the first reading
    // and later ones leave that figure alone.
    if (reads++ == 0) transfersBeforeFirstRead = bus_.Transcript().size();
    return status_;
  }
  int reads = 0;
  std::size_t transfersBeforeFirstRead = 0;

 private:
  PowerStatus status_;
  const sim::SimBus& bus_;
};

// Everything is held by value, because the folder, bus and controller of a run are gone once
// RunWith returns.
struct Outcome {
  int exitCode = -1;
  std::string out, err, logResult;
  std::vector<std::string> transcript;
  std::vector<std::uint8_t> flashBefore, flash;
  int powerReads = 0;
  std::size_t transfersBeforeFirstRead = 0;
};

// One run of the tool on the default bench, in a folder holding the image fw.bin and a
// LogResult.txt from an earlier run; `power` none: the run names no power source.
Outcome RunWith(const std::vector<std::string>& args, std::optional<PowerStatus> power) {
  TempDir dir;
  const std::vector<std::uint8_t> image = PackageLikeImage();
  dir.WriteFile("fw.bin", std::string(image.begin(), image.end()));
  dir.WriteFile("LogResult.txt", "earlier run\n");
  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  sim::PdController& pd = sim::AddDefaultBench(bus);
  CapturingConsole console;
  // The source is built even when `power` is empty, but then it is not handed to the tool and its
  // count stays 0.
  WatchedPower watched(power.value_or(PowerStatus{}), bus);
  // The first element takes the place of the program's name, as in argv, so the operation's own
  // arguments start at index 1.
  std::vector<std::string> all{"KVOZEROvu"};
  all.insert(all.end(), args.begin(), args.end());
  Outcome o;
  // The flash has to be copied before the tool runs, since a refused erase is judged by comparing
  // the two copies.
  o.flashBefore = pd.Flash();
  if (power) {
    o.exitCode = ToolMain(all, Environment{console, clock, bus, WorkingFolder(dir.path()), watched});
  } else {
    o.exitCode = ToolMain(all, Environment{console, clock, bus, WorkingFolder(dir.path())});
  }
  o.out = console.out;
  o.err = console.err;
  o.logResult = dir.ReadFile("LogResult.txt");
  o.transcript = bus.Transcript();
  o.flash = pd.Flash();
  o.powerReads = watched.reads;
  o.transfersBeforeFirstRead = watched.transfersBeforeFirstRead;
  return o;
}

// The expected message is whole, so any change to the tool's wording or its 25% limit must be
// repeated here.
std::string Refusal(unsigned charge) {
  return "Error: the PC runs on its battery, charged to " + std::to_string(charge) +
         "%. Erasing the controller's flash can cut the power of its USB-C port, and the PC could switch off with the "
         "controller left erased. Connect the power adapter, or charge the battery to 25% or more, and run again.\n";
}

TEST(PowerGuard, RefusesOnlyOnBatteryBelowAQuarterAndOtherwiseChangesNothing) {
  struct State {
    const char* what;
    PowerStatus power;
    bool refused;
  };
  // A refusal needs two known facts: external power is absent and the charge is below 25. So 24 is
  // refused and 25 goes on, while an unknown line or an unknown charge lets the erase proceed.
  const State states[] = {
      {"ac", {External::Connected, std::nullopt}, false},
      {"ac, battery low", {External::Connected, 5u}, false},
      {"battery 24", {External::Absent, 24u}, true},
      {"battery 0", {External::Absent, 0u}, true},
      {"battery 25", {External::Absent, 25u}, false},
      {"battery 80", {External::Absent, 80u}, false},
      {"none (a desktop)", {External::Connected, std::nullopt}, false},
      {"unknown line, battery low", {External::Unknown, 10u}, false},
      {"on battery, charge unknown", {External::Absent, std::nullopt}, false},
      {"nothing known", {External::Unknown, std::nullopt}, false},
      {"charging on battery (the readers give external power)", {External::Connected, 10u}, false},
  };
  struct Operation {
    std::vector<std::string> args;
    std::string header;
  };
  // The whole-flash erase prints its header before the power check and the update prints nothing
  // before it, so a refused run leaves different console text.
  const Operation operations[] = {{{"0x40", "1", "fw.bin", "W"}, ""}, {{"0x40", "1", "C"}, "Erase Flash!!\n"}};
  for (const Operation& op : operations) {
    // Today's run: no power source named.
    const Outcome today = RunWith(op.args, std::nullopt);
    // The baseline must have succeeded and used the bus, or the comparisons below could hold
    // between two runs that did nothing.
    ASSERT_EQ(today.exitCode, 0);
    ASSERT_FALSE(today.transcript.empty());
    for (const State& s : states) {
      SCOPED_TRACE(op.args.back() + ", " + s.what);
      const Outcome o = RunWith(op.args, s.power);
      EXPECT_EQ(o.powerReads, 1);
      EXPECT_EQ(o.transfersBeforeFirstRead, 0u);  // asked before the first transfer
      if (s.refused) {
        EXPECT_EQ(o.exitCode, 1);
        EXPECT_EQ(o.out, op.header);
        // The charge can be dereferenced here because both refused rows give one.
        EXPECT_EQ(o.err, Refusal(*s.power.chargePercent));
        EXPECT_TRUE(o.transcript.empty());
        // The earlier log survives a refusal, so the check must come before the update opens or
        // clears LogResult.txt.
        EXPECT_EQ(o.logResult, "earlier run\n");
        EXPECT_EQ(o.flash, o.flashBefore);
      } else {
        EXPECT_EQ(o.exitCode, today.exitCode);
        EXPECT_EQ(o.out, today.out);
        EXPECT_EQ(o.err, today.err);
        // Equal transcripts mean that the check adds, drops and reorders no transfer when it lets
        // the operation go on.
        EXPECT_EQ(o.transcript, today.transcript);
        EXPECT_EQ(o.logResult, today.logResult);
        EXPECT_EQ(o.flash, today.flash);
      }
    }
  }
}

TEST(PowerGuard, OnlyTheErasingOperationsAskAndOnlyWhenTheyWouldStart) {
  // At 10% on battery an erase would be refused, so an operation that wrongly asked would also be
  // stopped.
  const PowerStatus low{External::Absent, 10u};
  // The letter's place matters: W straight after the first two arguments is the manual command,
  // which does not ask, while W after a file name is the update.
  const std::vector<std::vector<std::string>> others = {
      {"0x40", "1", "V"},
      {"0x40", "1", "R"},
      {"0x40", "1", "E"},
      {"0x40", "1", "out.bin", "2", "L"},
      {"0x40", "1", "W", "1", "0", "B6"},
      {"0x40", "1", "fw.bin", "X"},
      // W with an image that cannot be read ends before anything is erased.
      {"0x40", "1", "missing.bin", "W"},
  };
  for (const auto& args : others) {
    SCOPED_TRACE(args[2] + " " + args.back());
    const Outcome o = RunWith(args, low);
    EXPECT_EQ(o.powerReads, 0);
    // Some of these runs may report other errors, such as the image that cannot be read, so just
    // the power message is ruled out.
    EXPECT_EQ(o.err.find("battery"), std::string::npos) << o.err;
  }
}

TEST(PowerGuard, TheOverrideVariableLetsTheEraseGoOnAsToday) {
  const PowerStatus low{External::Absent, 3u};
  for (const std::vector<std::string>& args : {std::vector<std::string>{"0x40", "1", "fw.bin", "W"},
                                               std::vector<std::string>{"0x40", "1", "C"}}) {
    SCOPED_TRACE(args.back());
    const Outcome today = RunWith(args, std::nullopt);
    {
      // The inner block ends this variable's scope before the loop below sets other values.
      const ScopedVariable v(kIgnorePowerVariable, "1");
      const Outcome o = RunWith(args, low);
      // The variable is looked at before the power source, so even a charge of 3% is not read.
      EXPECT_EQ(o.powerReads, 0);  // not even asked
      EXPECT_EQ(o.exitCode, 0);
      EXPECT_EQ(o.out, today.out);
      EXPECT_EQ(o.err, today.err);
      EXPECT_EQ(o.transcript, today.transcript);
      EXPECT_EQ(o.logResult, today.logResult);
    }
    // The value must be exactly 1. Other words for yes, and even a 1 with a blank before it, leave
    // the check in force.
    for (const char* value : {"0", "yes", "true", " 1"}) {
      SCOPED_TRACE(value);
      const ScopedVariable v(kIgnorePowerVariable, value);
      const Outcome o = RunWith(args, low);
      EXPECT_EQ(o.exitCode, 1);
      EXPECT_EQ(o.err, Refusal(3));
      EXPECT_TRUE(o.transcript.empty());
    }
  }
}

}  // namespace
}  // namespace pd::test
