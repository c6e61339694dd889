// The maintenance operations of the built simulated-bus flash tool, run as processes in a
// temporary folder against its default bench (a controller running firmware 0.03 at 0x40 on
// "I2C1").
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

TEST(MaintenanceProcess, EachOperationOnTheDefaultBench) {
  TempDir dir;
  const std::string mark(1, static_cast<char>(0xDB));
  struct Row {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Row> rows = {
      {{"0x40", "1", "V"}, "Check Fw version\nFw version=0003\n"},
      {{"0x40", "1", "E"}, "Exit TCPC Mode!!\n Transfer OK!!\n"},
      {{"0x40", "1", "W", "1", "2", "B6"}, "Manual CMD!!\nRead Data=00 03 \n"},
      {{"0x40", "1", "dump.bin", "3", "L"}, "Load Flash,Create Load.bin\nLoad     :" + mark + "\nComplete!!"},
      {{"0x40", "0", "C"}, "Erase Flash!!\nClear Chip Flash State...\nChip Erase Success!!"},
  };
  for (const Row& row : rows) {
    ProcessResult r = RunProcess(PD_TOOL_SIM_EXE, row.args, dir.path());
    EXPECT_EQ(r.ExitCode, 0) << row.args[2];
    EXPECT_EQ(r.Out, row.out) << row.args[2];
    EXPECT_EQ(r.Err, "") << row.args[2];
  }
  EXPECT_EQ(dir.ReadFile("Fwver.txt"), "0003");
  EXPECT_EQ(dir.ReadFile("ManualRead.bin"), std::string("\x00\x03", 2));
  const std::string dump = dir.ReadFile("dump.bin");
  ASSERT_EQ(dump.size(), 3072u);
  // The default bench's flash begins with its image: a long jump at the reset vector and the
  // signature field of version 0.03 at 0x40.
  EXPECT_EQ(static_cast<std::uint8_t>(dump[0]), 0x02);
  EXPECT_EQ(dump.substr(0x40, 16), std::string("KVO4470-PD\x00\x03" "0.03", 16));
}

TEST(MaintenanceProcess, RunTestOnVirtualTime) {
  TempDir dir;
  ProcessResult r = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "R"}, dir.path());
  EXPECT_EQ(r.ExitCode, 0);
  std::string out = "Run Test!!\n";
  std::string file;
  for (int i = 0; i < 5000; ++i) {
    out += "Fw version=0003\n";
    file += "0003\r\n";
  }
  EXPECT_EQ(r.Out, out);
  EXPECT_EQ(dir.ReadFile("RunTest.txt"), file);
}

// With a state file the bench keeps its flash between runs: after the package's update the
// controller runs the new firmware, and the read-back gives the image as programmed.
TEST(MaintenanceProcess, UpdateThenVersionThenReadBack) {
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n");
  const std::string image = ReadWhole(PD_PACKAGE_IMAGE);
  ASSERT_EQ(image.size(), 57653u);
  dir.WriteFile("fw.bin", image);

  ProcessResult update = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "fw.bin", "W"}, dir.path());
  EXPECT_EQ(update.ExitCode, 0);
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");

  ProcessResult version = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "V"}, dir.path());
  EXPECT_EQ(version.Out, "Check Fw version\nFw version=0004\n");
  EXPECT_EQ(dir.ReadFile("Fwver.txt"), "0004");

  ProcessResult load = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "Load.bin", "57", "L"}, dir.path());
  EXPECT_EQ(load.ExitCode, 0);
  EXPECT_EQ(load.Out, "Load Flash,Create Load.bin\nLoad     :" + std::string(28, static_cast<char>(0xDB)) + "\nComplete!!");
  std::string expected = image;
  expected.resize(58368, static_cast<char>(0xFF));
  EXPECT_TRUE(dir.ReadFile("Load.bin") == expected);
}

}  // namespace
}  // namespace pd::test
