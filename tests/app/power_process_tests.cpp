// The power check of the simulated-bus flash tool as a process: the bench's power key, the
// override variable, and the launcher's exit code on a refusal.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/launcher_places.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/sim_tool_folder.h"
#include "tests/support/test_image.h"

namespace pd::test {
namespace {

// An empty `power` leaves the key out, which gives the baseline run the other outcomes are
// compared with; "battery 24" adds the line "power = battery 24".
std::string Bench(const std::string& power) {
  return "[sim]\ntranscript = wire.log\n" + (power.empty() ? std::string() : "power = " + power + "\n") +
         "[controller I2C1]\n[device I2C1 0x40]\n";
}

// The whole of stderr is compared with this text, so a change to the tool's wording, or to the 25%
// limit it names, has to be made here too.
std::string Refusal(unsigned charge) {
  return "Error: the PC runs on its battery, charged to " + std::to_string(charge) +
         "%. Erasing the controller's flash can cut the power of its USB-C port, and the PC could switch off with the "
         "controller left erased. Connect the power adapter, or charge the battery to 25% or more, and run again.\n";
}

// Holds copies of the files' contents, because the folder they come from is local to RunWith.
struct Outcome {
  ProcessResult run;
  std::string wire, logResult;
};

// The tool in a fresh folder with that bench, the image fw.bin and an earlier LogResult.txt.
Outcome RunWith(const std::string& power, const std::vector<std::string>& args) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", Bench(power));
  const std::vector<std::uint8_t> image = PackageLikeImage();
  f.dir.WriteFile("fw.bin", std::string(image.begin(), image.end()));
  f.dir.WriteFile("LogResult.txt", "earlier run\n");
  // Braced initialisers are evaluated left to right, so the tool has run before its two files are
  // read. Keep the run first if the members are reordered.
  Outcome o{f.Run(args), f.dir.ReadFile("wire.log"), f.dir.ReadFile("LogResult.txt")};
  return o;
}

const std::vector<std::string> kUpdate = {"0x40", "1", "fw.bin", "W"};
const std::vector<std::string> kErase = {"0x40", "1", "C"};

TEST(PowerProcess, TheBenchsPowerKeyReachesTheCheck) {
  // `header` is what the operation prints before the power check stops it: the erase has announced
  // itself by then, the update has printed nothing beyond the settings echo.
  for (const auto& [args, header] : {std::pair{kUpdate, std::string()}, std::pair{kErase, std::string("Erase Flash!!\n")}}) {
    SCOPED_TRACE(args.back());
    const Outcome today = RunWith("", args);
    ASSERT_EQ(today.run.ExitCode, 0);
    // Without transfers in the baseline, the empty transcript expected of a refusal would prove
    // nothing.
    ASSERT_FALSE(today.wire.empty());
    // 25 is the lowest charge let through and 24, below, the highest refused, so the two pin the
    // limit from both sides.
    for (const char* power : {"ac", "battery 25", "battery 80", "none"}) {
      SCOPED_TRACE(power);
      const Outcome o = RunWith(power, args);
      EXPECT_EQ(o.run.ExitCode, today.run.ExitCode);
      EXPECT_EQ(o.run.Out, today.run.Out);
      EXPECT_EQ(o.run.Err, today.run.Err);
      EXPECT_EQ(o.wire, today.wire);
      EXPECT_EQ(o.logResult, today.logResult);
    }
    const Outcome refused = RunWith("battery 24", args);
    EXPECT_EQ(refused.run.ExitCode, 1);
    EXPECT_EQ(refused.run.Out, kLauncherSettingsEcho + header);
    EXPECT_EQ(refused.run.Err, Refusal(24));
    EXPECT_EQ(refused.wire, "");
    // The earlier verdict stays untouched, since a refused run has none of its own to record.
    EXPECT_EQ(refused.logResult, "earlier run\n");
  }
}

TEST(PowerProcess, OnlyTheVariableSetToOneOverridesTheRefusal) {
  const Outcome today = RunWith("", kUpdate);
  {
    // The block ends this variable's scope before the loop below sets the same name to other
    // values.
    const ScopedVariable v("PD_UPDATE_IGNORE_POWER", "1");
    const Outcome o = RunWith("battery 5", kUpdate);
    EXPECT_EQ(o.run.ExitCode, 0);
    EXPECT_EQ(o.run.Out, today.run.Out);
    EXPECT_EQ(o.run.Err, today.run.Err);
    EXPECT_EQ(o.wire, today.wire);
    EXPECT_EQ(o.logResult, today.logResult);
    // Equality with the baseline would also hold if both runs had failed alike, so the verdict
    // itself is checked.
    EXPECT_EQ(o.logResult.substr(0, 4), "PASS");
  }
  for (const char* value : {"0", "yes", "on"}) {
    SCOPED_TRACE(value);
    const ScopedVariable v("PD_UPDATE_IGNORE_POWER", value);
    const Outcome o = RunWith("battery 5", kUpdate);
    EXPECT_EQ(o.run.ExitCode, 1);
    EXPECT_EQ(o.run.Err, Refusal(5));
    EXPECT_EQ(o.wire, "");
  }
}

// The launcher tells the refusal from the tool's text: a condition that passes, to be tried again
// later (Windows' ERROR_RETRY, 3 on Linux), not a failure.
TEST(PowerProcess, TheLauncherEndsWithTheTryLaterCodeOnARefusal) {
#ifdef _WIN32
  constexpr int kTryLater = 1237;
#else
  // A Linux parent gets only the low eight bits of an exit status: 1237 would arrive as 213 (1237
  // - 4 * 256).
  constexpr int kTryLater = 3;
#endif
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", "[sim]\npower = battery 10\n[controller I2C1]\n[device I2C1 0x40]\n");
  const ProcessResult r = LauncherPlaces().Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  // The tool itself ends with 1 on the same refusal; only the exit code differs here, while the
  // text on both streams is the same.
  EXPECT_EQ(r.ExitCode, kTryLater);
  EXPECT_EQ(r.Out, kLauncherSettingsEcho);
  EXPECT_EQ(r.Err, Refusal(10));
  EXPECT_FALSE(dir.Exists("LogResult.txt"));
}

}  // namespace
}  // namespace pd::test
