// The read-back's file when it cannot be made: the run ends with the error and reads nothing,
// since a backup that is not saved must not look like one that is.
#include <gtest/gtest.h>

#include <filesystem>

#include "sim/sim.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

TEST(LoadFlashFile, FileThatCannotBeCreatedIsReportedBeforeAnyTransfer) {
  struct Case {
    std::string name;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"nodir/Load.bin", "No such file or directory"},
      {"folder.bin", "not a regular file"},
#ifndef _WIN32
      // A device: never opened, let alone written.
      {"/dev/full", "not a regular file"},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::filesystem::create_directory(dir / "folder.bin");
    sim::VirtualClock clock;
    sim::SimBus bus(clock);
    bus.AddController("I2C1");
    bus.AddDevice("I2C1", 0x40, sim::DefaultDeviceConfig());
    const ToolRun r = RunTool(bus, clock, dir, {"0x40", "1", c.name, "4", "L"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "Load Flash,Create Load.bin\n");
    EXPECT_EQ(r.Err, "Error: Cannot create \"" + c.name + "\": " + c.reason + "; nothing was read\n");
    EXPECT_EQ(Requests(bus.Transcript()), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(dir / "nodir"));
  }
}

}  // namespace
}  // namespace pd::test
