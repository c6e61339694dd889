// The counter and sleep under the real clock's waits, for tests: the counter moves on by one count
// at every reading (as time passes while a loop spins), and a sleep takes what `slept` says of the
// time asked, so a test picks a sleep that wakes on time, early (as Windows' Sleep may below the
// system clock's resolution) or late. Nothing waits for real.
#pragma once

#include <cstdint>
#include <functional>

#include "flashtool/os/clock.h"

namespace pd::test {

class FakeWaitTimer final : public WaitTimer {
 public:
  explicit FakeWaitTimer(std::int64_t frequency = 10'000'000) : frequency_(frequency) {}

  std::int64_t Frequency() override { return frequency_; }
  std::int64_t Count() override {
    ++reads;
    return now++;
  }
  void SleepUntil(std::int64_t count) override {
    ++sleeps;
    const std::int64_t asked = count - now;
    if (asked <= 0) return;
    const std::int64_t took = slept ? slept(asked) : asked;
    if (took > 0) {
      now += took;
      sleptCounts += took;
    }
  }
  std::uint32_t SpinLastUs() override { return spinLastUs; }

  // The counter.
  std::int64_t now = 1'000;
  // How many counts a sleep asked for `asked` counts takes; unset: exactly those.
  std::function<std::int64_t(std::int64_t asked)> slept;
  std::uint32_t spinLastUs = 200;
  // What happened: counter readings, sleeps asked for, counts that passed asleep.
  std::int64_t reads = 0;
  int sleeps = 0;
  std::int64_t sleptCounts = 0;

 private:
  std::int64_t frequency_;
};

}  // namespace pd::test
