// The simulated-bus flash tool on the machine's own time (clock = real) as a process. These wait
// for real: the point is how long the run takes on the machine's clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/sim_tool_folder.h"
#include "tests/support/test_image.h"

namespace pd::test {
namespace {

const std::string kUsedTime = "Used Time= ";

double UsedTimeSeconds(const std::string& out) {
  const std::size_t at = out.find(kUsedTime);
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + kUsedTime.size());
}

std::string WithoutUsedTime(const std::string& out) {
  const std::size_t at = out.find(kUsedTime);
  return at == std::string::npos ? out : out.substr(0, at) + out.substr(out.find('\n', at));
}

// The full update of an image like the package's takes the modelled time (what the same update
// reports on virtual time) and a little more for the tool's own work: within 1% on an idle
// machine (real_time_bench measures it), here within a bound that a loaded machine still meets.
// It prints what it prints on virtual time, the time aside, and the flash holds the image.
TEST(RealTimeProcess, FullUpdateTakesAboutTheModelledTime) {
  SimToolFolder f;
  f.dir.WriteFile("fw.bin", AsText(PackageLikeImage()));
  const std::vector<std::string> update{"0x40", "1", "fw.bin", "W"};
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nclock = virtual\n[controller I2C1]\n[device I2C1 0x40]\n");
  const ProcessResult onVirtualTime = f.Run(update);
  const double modelled = UsedTimeSeconds(onVirtualTime.Out);
  ASSERT_GT(modelled, 3.0) << onVirtualTime.Out;

  f.dir.WriteFile("i2c-sim.ini", "[sim]\nclock = real\n[controller I2C1]\n[device I2C1 0x40]\n");
  std::filesystem::remove(f.dir / "LogResult.txt");
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult onRealTime = f.Run(update);
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(onRealTime.ExitCode, 0);
  EXPECT_EQ(f.dir.ReadFile("LogResult.txt"), "PASS\r\n");
  EXPECT_EQ(WithoutUsedTime(onRealTime.Out), WithoutUsedTime(onVirtualTime.Out));
  EXPECT_EQ(onRealTime.Err, onVirtualTime.Err);
  const double used = UsedTimeSeconds(onRealTime.Out);
  EXPECT_GE(used, modelled - 0.001);
  EXPECT_LE(used, modelled * 1.25);
  // The figure is the time the run took: the process took at least that long.
  EXPECT_GE(wall + 0.002, used);
}

}  // namespace
}  // namespace pd::test
