// Whole-flash erase and read-back against the virtual PD controller: console text, file bytes
// and the transfers on the wire.
#include <gtest/gtest.h>

#include "sim/sim.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

// The tool's entry against a simulated bus with one PD controller at 0x40 on "I2C1".
struct SimTool {
  explicit SimTool(sim::DeviceConfig config = sim::DefaultDeviceConfig()) : bus(clock) {
    bus.AddController("I2C1");
    pd = &bus.AddDevice("I2C1", 0x40, std::move(config));
  }
  ToolRun Run(const std::vector<std::string>& args) { return RunTool(bus, clock, dir, args); }
  // What the tool asked for: "W FF F8 A5 5A", "WR FF C0 / 4".
  std::vector<std::string> Transfers() const { return Requests(bus.Transcript()); }

  TempDir dir;
  sim::VirtualClock clock;
  sim::SimBus bus;
  sim::PdController* pd;
};

const std::vector<std::string> kExitAndIdentify = {"W 00 FE 5A A5", "W FE 5A A5", "WR FF C0 / 4"};
const std::vector<std::string> kPrepare = {"W FF FE 04 01", "W FF FE 09 01", "WR FF F7 / 1"};
const std::vector<std::string> kFinish = {"W FF FE 05 01", "W FF FE 09 01", "WR FF F7 / 1"};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(EraseFlash, ReadyControllerIsErasedAndNotReset) {
  SimTool tool;
  ToolRun r = tool.Run({"0x40", "1", "C"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "Erase Flash!!\nClear Chip Flash State...\nChip Erase Success!!");
  EXPECT_EQ(r.Err, "");
  const std::vector<std::string> wire = tool.Transfers();
  const std::vector<std::string> head = Concat({kExitAndIdentify, {"W FF F8 A5 5A"}, kPrepare, {"W FF FE 07 01"}});
  // After the finish, page 0 is read back: the erase seen in the flash.
  const std::vector<std::string> tail =
      Concat({kFinish, {"W FF FA 00 00", "W FF FE 13 01", "WR FF F7 / 256", "W FF F8 00 00"}});
  ASSERT_GT(wire.size(), head.size() + tail.size());
  EXPECT_EQ(std::vector<std::string>(wire.begin(), wire.begin() + head.size()), head);
  EXPECT_EQ(std::vector<std::string>(wire.end() - tail.size(), wire.end()), tail);
  for (std::size_t i = head.size(); i < wire.size() - tail.size(); ++i) EXPECT_EQ(wire[i], "WR FF FF / 1") << i;
  EXPECT_EQ(tool.pd->Flash(), std::vector<std::uint8_t>(65536, 0xFF));
  EXPECT_FALSE(tool.pd->InFlashMode());
}

TEST(EraseFlash, NotReadyControllerIsNotErased) {
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  config.Faults.push_back(sim::Fault::NotReadyAt(1));
  SimTool tool(config);
  const std::vector<std::uint8_t> before = tool.pd->Flash();
  ToolRun r = tool.Run({"0x40", "1", "C"});
  EXPECT_EQ(r.Out, "Erase Flash!!\nClear Chip Flash State...\nChip Erase Fail!!");
  EXPECT_EQ(tool.Transfers(), Concat({kExitAndIdentify, {"W FF F8 A5 5A"}, kPrepare, {"W FF F8 00 00"}}));
  EXPECT_EQ(tool.pd->Flash(), before);
}

TEST(EraseFlash, UnrecognisedChipIsNotTouched) {
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  config.ChipId = {0x13, 0x14, 0x00, 0x05};
  SimTool tool(config);
  const std::vector<std::uint8_t> before = tool.pd->Flash();
  ToolRun r = tool.Run({"0x40", "1", "C"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "Erase Flash!!\nClear Chip Flash State...\nUnknown Chip ID: 13 14 0 5,Chip not erased!!");
  EXPECT_EQ(tool.Transfers(), kExitAndIdentify);
  EXPECT_EQ(tool.pd->Flash(), before);
}

std::string Marks(int n) { return std::string(static_cast<std::size_t>(n), static_cast<char>(0xDB)); }

TEST(LoadFlash, BlockCounts) {
  struct Row {
    std::string count;
    int blocks;
  };
  for (const Row& row : std::vector<Row>{{"57", 57}, {"1", 1}, {"2", 2}, {"0", 0}, {"-3", 0}, {" 12abc", 12}, {"64", 64}}) {
    SimTool tool;
    tool.dir.WriteFile("dump.bin", "old content");
    ToolRun r = tool.Run({"0x40", "1", "dump.bin", row.count, "L"});
    EXPECT_EQ(r.ExitCode, 0) << row.count;
    EXPECT_EQ(r.Err, "") << row.count;
    EXPECT_EQ(r.Out, "Load Flash,Create Load.bin\nLoad     :" + Marks(row.blocks / 2) + "\nComplete!!") << row.count;
    const std::vector<std::uint8_t>& flash = tool.pd->Flash();
    const std::string file = tool.dir.ReadFile("dump.bin");
    ASSERT_EQ(file.size(), static_cast<std::size_t>(row.blocks) * 1024) << row.count;
    EXPECT_TRUE(std::equal(file.begin(), file.end(), flash.begin(),
                           [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; }))
        << row.count;

    // Each block is four page reads in address order; the controller is reset at the end.
    std::vector<std::string> expected = Concat({kExitAndIdentify, {"W FF F8 A5 5A"}});
    for (int page = 0; page < row.blocks * 4; ++page) {
      char address[32];
      std::snprintf(address, sizeof address, "W FF FA 00 %02X", page & 0xFF);
      expected.insert(expected.end(), {address, "W FF FE 13 01", "WR FF F7 / 256"});
    }
    expected.insert(expected.end(), {"W FF F8 00 00", "WR FF D3 / 1", "W FF D3 10", "W FF D1 01"});
    EXPECT_EQ(tool.Transfers(), expected) << row.count;
  }
}

// Page reads wait 500 us after the read command before the data is taken.
TEST(LoadFlash, PageReadWaitsBeforeData) {
  SimTool tool;
  tool.Run({"0x40", "1", "dump.bin", "1", "L"});
  const std::vector<std::string>& lines = tool.bus.Transcript();
  int checked = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    if (RequestOf(lines[i]) != "W FF FE 13 01") continue;
    ASSERT_EQ(RequestOf(lines[i + 1]), "WR FF F7 / 256");
    EXPECT_GE(TransferOf(lines[i + 1]).Microseconds - TransferOf(lines[i]).Microseconds, 500u);
    ++checked;
  }
  EXPECT_EQ(checked, 4);
}

TEST(LoadFlash, RefusedCountsReadNothing) {
  struct Row {
    std::string count;
    std::string error;
    std::vector<std::string> wire;
  };
  const std::vector<Row> rows = {
      {"abc", "Error: Block count \"abc\" is not a number in the range of a 32-bit integer; nothing was read\n", {}},
      {"", "Error: Block count \"\" is not a number in the range of a 32-bit integer; nothing was read\n", {}},
      {"2147483648", "Error: Block count \"2147483648\" is not a number in the range of a 32-bit integer; nothing was read\n", {}},
      {"-2147483649", "Error: Block count \"-2147483649\" is not a number in the range of a 32-bit integer; nothing was read\n", {}},
      // The default chip uses the 2-byte address form: 64 blocks, then pages wrap to the start.
      {"65", "Error: Block count 65 is more than the 64 blocks this chip's flash addressing reaches; nothing was read\n",
       kExitAndIdentify},
  };
  for (const Row& row : rows) {
    SimTool tool;
    tool.dir.WriteFile("dump.bin", "old content");
    ToolRun r = tool.Run({"0x40", "1", "dump.bin", row.count, "L"});
    EXPECT_EQ(r.ExitCode, 1) << row.count;
    EXPECT_EQ(r.Out, "Load Flash,Create Load.bin\n") << row.count;
    EXPECT_EQ(r.Err, row.error) << row.count;
    EXPECT_EQ(tool.dir.ReadFile("dump.bin"), "") << row.count;
    EXPECT_EQ(tool.Transfers(), row.wire) << row.count;
  }
}

// The read-back never read the redriver parameters, so its reset must not write six zero
// bytes over the controller's real ones.
TEST(LoadFlash, ResetWithRedriverSetWritesNoParameters) {
  SimTool tool;
  tool.dir.WriteFile("PDcheck.ini", "0\r\n0\r\n1");
  ToolRun r = tool.Run({"0x40", "1", "dump.bin", "1", "L"});
  EXPECT_EQ(r.ExitCode, 0);
  const std::vector<std::string> wire = tool.Transfers();
  for (const std::string& w : wire) EXPECT_NE(w.rfind("W A0", 0), 0u) << w;
  EXPECT_EQ(wire.back(), "W FF D1 01");
}

// A platform failure in the middle ends the run through the error report, with the blocks read
// so far in the file.
TEST(LoadFlash, PlatformFailureMidway) {
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  // Transfers 1-4: exit, exit, identify, flash mode; then 3 per page: page 5 is the second block.
  config.Faults.push_back(sim::Fault::OnTransfer(sim::FaultKind::Throw, sim::FaultWhen::At, 4 + 3 * 4 + 1));
  SimTool tool(config);
  ToolRun r = tool.Run({"0x40", "1", "dump.bin", "3", "L"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err.rfind("Error: ", 0), 0u);
  EXPECT_EQ(tool.dir.ReadFile("dump.bin").size(), 1024u);
}

}  // namespace
}  // namespace pd::test
