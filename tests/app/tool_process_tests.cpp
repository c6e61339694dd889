// The built flash tool executables, run as processes in a temporary folder.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/sim_tool_folder.h"

namespace pd::test {
namespace {

// Runs the tool with missing, malformed and unknown arguments and checks the exit code and the
// text on each stream. The run without arguments comes first, because its output is also what the
// help run must print.
TEST(ToolProcess, RefusalsAndUsage) {
  const SimToolFolder f;
  const std::string& echo = kLauncherSettingsEcho;

  ProcessResult none = f.Run({});
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_EQ(none.Err, "Missing required command line parameter SlaveAddress\n\n");
  EXPECT_EQ(none.Out.substr(0, echo.size()), echo);
  EXPECT_NE(none.Out.find("Usage: " + std::string(PD_TOOL_SIM_EXE) + " [-list] SlaveAddress [FriendlyName]\n"),
            std::string::npos);

  ProcessResult help = f.Run({"/?"});
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Err, "");
  EXPECT_EQ(help.Out, none.Out);

  // The trailing z spoils the whole number: 0x40 is not taken from the front of it.
  ProcessResult bad = f.Run({"0x40z", "1", "V"});
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_EQ(bad.Out, echo);
  EXPECT_EQ(bad.Err, "Expecting integer: 0x40z\nType '" + std::string(PD_TOOL_SIM_EXE) + " -h' for usage\n");

  ProcessResult letter = f.Run({"0x40", "1", "VV"});
  EXPECT_EQ(letter.ExitCode, 1);
  EXPECT_EQ(letter.Out, echo + "Command Set Fail,EXIT!\n");

  // A single unknown letter still exits with 0, unlike "VV" above; only the error text tells.
  ProcessResult cmd = f.Run({"0x40", "1", "x.bin", "X"});
  EXPECT_EQ(cmd.ExitCode, 0);
  EXPECT_EQ(cmd.Err, "CMD fail\n\n");
}

}  // namespace
}  // namespace pd::test
