// The clock the tests hand to the code they run: time passes only when that code sleeps or busy
// waits (or a test moves it), so nothing waits for real. The delays can be logged beside other
// events ("sleep 5", "wait 500") and watched as they happen.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "flashtool/os/clock.h"

namespace pd::test {

class FakeClock final : public Clock {
 public:
  // One delay asked of the clock: milliseconds for a sleep, microseconds for a busy wait.
  struct Delay {
    enum Kind { Sleep, Wait } kind;
    std::uint32_t amount;
  };

  FakeClock() = default;
  // Every delay is also added to `log` as "sleep <ms>" or "wait <us>".
  explicit FakeClock(std::vector<std::string>& log) : log_(&log) {}

  void SleepMilliseconds(std::uint32_t ms) override {
    sleptMs += ms;
    Pass({Delay::Sleep, ms}, std::uint64_t{ms} * 1000);
  }
  void BusyWaitMicroseconds(std::uint32_t us) override { Pass({Delay::Wait, us}, us); }
  std::int64_t ProcessClockMilliseconds() override { return static_cast<std::int64_t>(nowUs / 1000); }

  // The time since the start, every delay counted.
  std::uint64_t nowUs = 0;
  // The sleeps alone, in milliseconds.
  std::uint64_t sleptMs = 0;
  // Called at each delay once the time has moved on.
  std::function<void(const Delay&)> onDelay;

 private:
  void Pass(const Delay& delay, std::uint64_t us) {
    if (log_) log_->push_back((delay.kind == Delay::Sleep ? "sleep " : "wait ") + std::to_string(delay.amount));
    nowUs += us;
    if (onDelay) onDelay(delay);
  }

  std::vector<std::string>* log_ = nullptr;
};

}  // namespace pd::test
