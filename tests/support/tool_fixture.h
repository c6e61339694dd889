// Runs the flash tool's entry in-process against a scripted bus, in a fresh temporary folder.
#pragma once

#include <string>
#include <vector>

#include "flashtool/app/entry.h"
#include "flashtool/os/clock.h"
#include "flashtool/os/console.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_bus.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace pd::test {

struct ToolRun {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Runs the tool's entry with argument 0 "KVOZEROvu" and the given arguments, on that bus and
// clock, in the folder, with `input` as standard input.
inline ToolRun RunTool(I2cPlatform& platform, Clock& clock, const TempDir& dir, const std::vector<std::string>& args,
                       const std::string& input = {}) {
  CapturingConsole console(input);
  Environment env{console, clock, platform, WorkingFolder(dir.path())};
  std::vector<std::string> all{"KVOZEROvu"};
  all.insert(all.end(), args.begin(), args.end());
  ToolRun r;
  r.ExitCode = ToolMain(all, env);
  r.Out = console.out;
  r.Err = console.err;
  return r;
}

class ToolFixture {
 public:
  ToolRun Run(const std::vector<std::string>& args, const std::string& input = {}) {
    return RunTool(bus, clock, dir, args, input);
  }

  TempDir dir;
  FakeBus bus;
  FakeClock clock;
};

}  // namespace pd::test
