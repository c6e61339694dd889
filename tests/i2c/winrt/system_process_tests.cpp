// The native flash tool against the Windows Runtime of the system it runs on. Under Wine, whose
// runtime has no Windows.Devices.I2c classes, every command that needs the bus ends with the
// named failure: no crash, no hang, nothing half printed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

TEST(WinrtSystem, WithoutI2cClassesEveryBusCommandEndsWithTheNamedFailure) {
  const struct {
    std::vector<std::string> args;
    std::string out;  // what comes before the failure
  } cases[] = {
      {{"-list"}, ""},
      {{"0x40", "1", "V"}, "Check Fw version\n"},
      {{"0x40", "I2C1", "a", "b", "c", "d"}, ""},  // the shell, on a controller by name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + " " + c.args.back());
    TempDir dir;
    const ProcessResult r = RunProcess(PD_TOOL_EXE, c.args, dir.path(), "q\n");
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, c.out);
    // Wine's message table has no text for this code; the tool names it.
    EXPECT_EQ(r.Err, "Error: Class not registered (0x80040154)\n");
  }
}

}  // namespace
}  // namespace pd::test
