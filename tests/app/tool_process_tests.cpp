// The built flash tool executables, run as processes in a temporary folder.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

TEST(ToolProcess, RefusalsAndUsage) {
  TempDir dir;
  dir.WriteFile("PDcheck.ini", "0\r\n0\r\n0");
  dir.WriteFile("dummyByte.ini", "1");
  const std::string echo = "CheckPD= 0\nFwVer Style= 0,0=DEC,1=HEX \nReDriver Set= 0\nDummy Byte= ff\n";

  ProcessResult none = RunProcess(PD_TOOL_SIM_EXE, {}, dir.path());
  EXPECT_EQ(none.ExitCode, 1);
  EXPECT_EQ(none.Err, "Missing required command line parameter SlaveAddress\n\n");
  EXPECT_EQ(none.Out.substr(0, echo.size()), echo);
  EXPECT_NE(none.Out.find("Usage: " + std::string(PD_TOOL_SIM_EXE) + " [-list] SlaveAddress [FriendlyName]\n"),
            std::string::npos);

  ProcessResult help = RunProcess(PD_TOOL_SIM_EXE, {"/?"}, dir.path());
  EXPECT_EQ(help.ExitCode, 0);
  EXPECT_EQ(help.Err, "");
  EXPECT_EQ(help.Out, none.Out);

  ProcessResult bad = RunProcess(PD_TOOL_SIM_EXE, {"0x40z", "1", "V"}, dir.path());
  EXPECT_EQ(bad.ExitCode, 1);
  EXPECT_EQ(bad.Out, echo);
  EXPECT_EQ(bad.Err, "Expecting integer: 0x40z\nType '" + std::string(PD_TOOL_SIM_EXE) + " -h' for usage\n");

  ProcessResult letter = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "VV"}, dir.path());
  EXPECT_EQ(letter.ExitCode, 1);
  EXPECT_EQ(letter.Out, echo + "Command Set Fail,EXIT!\n");

  ProcessResult cmd = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "x.bin", "X"}, dir.path());
  EXPECT_EQ(cmd.ExitCode, 0);
  EXPECT_EQ(cmd.Err, "CMD fail\n\n");
}

}  // namespace
}  // namespace pd::test
