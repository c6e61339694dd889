// The simulated-bus flash tool doing operation W as a process, as the launcher runs it.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/sim_update.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

TEST(UpdateProcess, SimulatedToolUpdatesTheDefaultBench) {
  TempDir dir;
  dir.WriteFile("PDcheck.ini", "0\r\n0\r\n0\r\n");
  dir.WriteFile("dummyByte.ini", "1");
  dir.WriteFile("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", AsText(PackageLikeImage()));
  dir.WriteFile("LogResult.txt", "FAIL\r\n");

  const ProcessResult r =
      RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "W"}, dir.path());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "Start Flash\n");
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");

  // The same update in this process, on the same bench, prints the same lines and time.
  SimUpdate same;
  ASSERT_EQ(same.Run(), std::nullopt);
  const std::string echo = "CheckPD= 0\nFwVer Style= 0,0=DEC,1=HEX \nReDriver Set= 0\nDummy Byte= ff\n";
  EXPECT_EQ(r.Out, echo + same.console.out);
  EXPECT_NE(r.Out.find("\nComplete!!\nUsed Time= "), std::string::npos);
}

// The launcher's view of a platform failure: the error line names the step, the exit code is 1,
// the verdict FAIL.
TEST(UpdateProcess, PlatformFailureInTheEraseEndsWithAnErrorNamingIt) {
  TempDir dir;
  dir.WriteFile("fw.bin", AsText(PackageLikeImage()));
  dir.WriteFile("i2c-sim.ini", "[controller I2C1]\n[device I2C1 0x40]\nfault = throw at 500\n");
  const ProcessResult r = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "fw.bin", "W"}, dir.path());
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "Start Flash\nError: erasing the flash: The request could not be performed because of an I/O device "
                   "error.\n");
  EXPECT_EQ(r.Out.substr(r.Out.size() - 17), "Start Erase All!\n");
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "FAIL\r\n");
}

}  // namespace
}  // namespace pd::test
