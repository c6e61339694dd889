// Time as the flash tool uses it: sleeps for delays of milliseconds, a busy wait on the
// high-resolution counter for delays below a millisecond, and the process clock for the
// "Used Time=" figure. Every delay passes through this seam, so a virtual clock can stand in.
#pragma once

#include <cstdint>

namespace pd {

class Clock {
 public:
  virtual ~Clock() = default;
  // Gives up the processor for the time (the platform's Sleep).
  virtual void SleepMilliseconds(std::uint32_t ms) = 0;
  // Busy loop on the high-resolution counter until the time has passed; neither sleeps nor
  // yields.
  virtual void BusyWaitMicroseconds(std::uint32_t us) = 0;
  // The process clock in milliseconds (ticks of the C library's clock()).
  virtual std::int64_t ProcessClockMilliseconds() = 0;
  // Time since the run began in microseconds, for the stamps of a transcript. A clock that
  // knows no finer time gives its milliseconds.
  virtual std::uint64_t NowMicroseconds() {
    const std::int64_t ms = ProcessClockMilliseconds();
    return ms > 0 ? static_cast<std::uint64_t>(ms) * 1000 : 0;
  }
};

// The machine's own time.
class RealClock final : public Clock {
 public:
  RealClock();
  void SleepMilliseconds(std::uint32_t ms) override;
  void BusyWaitMicroseconds(std::uint32_t us) override;
  std::int64_t ProcessClockMilliseconds() override;
  std::uint64_t NowMicroseconds() override;

 private:
  std::int64_t startCount_;
};

}  // namespace pd
