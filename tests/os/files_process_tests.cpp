// The simulated-bus flash tool's folders and result files on Windows, run as a process.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

#ifdef _WIN32
TEST(WindowsToolFiles, OutputPathWithBackslashesMakesTheFoldersAndTakesTheResultFile) {
  TempDir dir;
  // Only the first line names the folder, and its CR must not end up in the name. Neither folder
  // exists yet, so out has to be made before out\sub.
  dir.WriteFile("OutputPath.ini", "out\\sub\\\r\nnot read\r\n");
  ProcessResult r = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "W", "1", "2", "B6"}, dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "length: 8\nManual CMD!!\nRead Data=00 03 \n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "sub"));
  // The length is given because the first byte is zero and would end a plain literal at once.
  EXPECT_EQ(dir.ReadFile("out/sub/ManualRead.bin"), std::string("\x00\x03", 2));

  // The second run finds both folders and says so.
  r = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "W", "1", "0", "B6"}, dir.path());
  EXPECT_EQ(r.Out, "length: 8\nfolderout\\exist.\nfolderout\\sub\\exist.\nManual CMD!!\nRead Data=\n");
  // Reading nothing still replaces the file: the two bytes of the first run are gone.
  EXPECT_EQ(dir.ReadFile("out/sub/ManualRead.bin"), "");
}

TEST(WindowsToolFiles, VersionInHexadecimalEndsInCrLfOnDisk) {
  TempDir dir;
  // The lines set CheckPD, FwVer Style and ReDriver Set in that order; the last needs no line end.
  dir.WriteFile("PDcheck.ini", "0\r\n1\r\n0");
  ProcessResult r = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "V"}, dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, "CheckPD= 0\nFwVer Style= 1,0=DEC,1=HEX \nReDriver Set= 0\nCheck Fw version\nFw version=0003\n");
  EXPECT_EQ(dir.ReadFile("Fwver.txt"), "0003\r\n");
}
#endif

}  // namespace
}  // namespace pd::test
