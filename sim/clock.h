// Clocks of the simulated bench. The bench keeps time in nanoseconds; every transfer holds the
// bus for its duration at the connection's speed, which the clock is told through PassBusTime.
#pragma once

#include <chrono>
#include <cstdint>

#include "flashtool/os/clock.h"

namespace pd::sim {

class SimClock : public pd::Clock {
 public:
  virtual std::uint64_t NowNanoseconds() = 0;
  std::uint64_t NowMicroseconds() override { return NowNanoseconds() / 1000; }
  // A transfer held the bus for this long.
  virtual void PassBusTime(std::uint64_t ns) = 0;
};

// Time that moves only when something spends it: sleeps, busy waits and bus transfers advance
// it instantly, so a run takes no real time and its time readings are what the hardware would
// show. Starts at 0.
class VirtualClock final : public SimClock {
 public:
  void SleepMilliseconds(std::uint32_t ms) override { nowNs_ += std::uint64_t{ms} * 1'000'000; }
  void BusyWaitMicroseconds(std::uint32_t us) override { nowNs_ += std::uint64_t{us} * 1'000; }
  std::int64_t ProcessClockMilliseconds() override { return static_cast<std::int64_t>(nowNs_ / 1'000'000); }
  std::uint64_t NowNanoseconds() override { return nowNs_; }
  void PassBusTime(std::uint64_t ns) override { nowNs_ += ns; }
  void AdvanceNanoseconds(std::uint64_t ns) { nowNs_ += ns; }

 private:
  std::uint64_t nowNs_ = 0;
};

// The machine's own time, for a bench watched by a person. Bus time is waited for too (collected
// and slept once it reaches a millisecond), so a run lasts about as long as on the hardware.
class RealTimeClock final : public SimClock {
 public:
  RealTimeClock();
  void SleepMilliseconds(std::uint32_t ms) override { real_.SleepMilliseconds(ms); }
  void BusyWaitMicroseconds(std::uint32_t us) override { real_.BusyWaitMicroseconds(us); }
  std::int64_t ProcessClockMilliseconds() override { return static_cast<std::int64_t>(NowNanoseconds() / 1'000'000); }
  std::uint64_t NowNanoseconds() override;
  void PassBusTime(std::uint64_t ns) override;

 private:
  pd::RealClock real_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t owedNs_ = 0;
};

}  // namespace pd::sim
