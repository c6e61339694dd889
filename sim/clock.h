// Clocks of the simulated bench. The bench keeps time in nanoseconds; every transfer holds the
// bus for its duration at the connection's speed, which the clock is told through PassBusTime.
#pragma once

#include <cstdint>
#include <memory>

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

// The machine's own time, for a bench watched by a person, so a run lasts about as long as on the
// hardware. Sleeps and busy waits are the real clock's. Bus time is waited for too: the modelled
// time is the machine's time plus the bus time not yet waited for, and once that reaches a
// millisecond the bus sleeps until the machine's time catches up. That deadline is absolute: a
// sleep that wakes late leaves the modelled time behind the machine's, and the next transfers'
// bus time is slept that much less, so lateness does not add up over a run.
class RealTimeClock final : public SimClock {
 public:
  RealTimeClock();
  // On another timer: the seam the tests' timers stand in at.
  explicit RealTimeClock(pd::WaitTimer& timer);
  void SleepMilliseconds(std::uint32_t ms) override { real_.SleepMilliseconds(ms); }
  void BusyWaitMicroseconds(std::uint32_t us) override { real_.BusyWaitMicroseconds(us); }
  // The machine's time since the start, and the bus time not yet waited for: never behind the
  // machine's time, so the "Used Time=" of a run is at least its wall time.
  std::int64_t ProcessClockMilliseconds() override;
  // The modelled time: the device sees every transfer start after the one before it ended.
  std::uint64_t NowNanoseconds() override;
  void PassBusTime(std::uint64_t ns) override;

 private:
  std::uint64_t MachineNanoseconds();

  std::unique_ptr<pd::WaitTimer> own_;
  pd::WaitTimer& timer_;
  pd::RealClock real_;
  std::int64_t startCount_;
  // Modelled time less the machine's: the bus time not yet waited for, or, below 0, how far a
  // late wake left the model behind.
  std::int64_t aheadNs_ = 0;
};

}  // namespace pd::sim
