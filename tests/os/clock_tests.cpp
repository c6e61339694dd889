#include <gtest/gtest.h>

#include <chrono>

#include "flashtool/os/clock.h"

namespace pd {
namespace {

// These measure the machine's own time, so they wait for real, but only a few milliseconds.

std::int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(RealClock, BusyWaitLastsAtLeastTheTime) {
  RealClock clock;
  for (std::uint32_t us : {0u, 500u, 3000u}) {
    const auto start = std::chrono::steady_clock::now();
    clock.BusyWaitMicroseconds(us);
    const std::int64_t elapsed = MicrosecondsSince(start);
    EXPECT_GE(elapsed, static_cast<std::int64_t>(us)) << us;
    EXPECT_LT(elapsed, static_cast<std::int64_t>(us) + 200000) << us;
  }
}

TEST(RealClock, ProcessClockCountsMillisecondsOfWallTime) {
  // Sleeping uses no processor time; the process clock still has to count it.
  RealClock clock;
  const std::int64_t before = clock.ProcessClockMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  clock.SleepMilliseconds(40);
  const std::int64_t slept = MicrosecondsSince(start) / 1000;
  const std::int64_t counted = clock.ProcessClockMilliseconds() - before;
  EXPECT_GE(slept, 40);
  // A clock tick of the C library may be up to a few milliseconds coarse.
  EXPECT_GE(counted, slept - 16);
  EXPECT_LE(counted, slept + 16);
}

}  // namespace
}  // namespace pd
