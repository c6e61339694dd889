// Time as the flash tool uses it: waits for the controller's settle times and pauses, and the
// process clock for the "Used Time=" figure. Every delay passes through this seam, so a virtual
// clock can stand in.
//
// The controller's settle times are minimums: every wait of the real clock ends no earlier than
// asked, whatever the platform's sleep does (Windows' Sleep may end early when the time asked is
// below the system clock's resolution). A wait of more than a few milliseconds sleeps for most of
// its time and spins on the high-resolution counter only for the last stretch; shorter waits (the
// 500 us before a status or page read) are busy loops on the counter, as the controller was tuned
// with.
#pragma once

#include <cstdint>
#include <memory>

namespace pd {

class Clock {
 public:
  virtual ~Clock() = default;
  // Gives up the processor for the time, and ends no earlier than that.
  virtual void SleepMilliseconds(std::uint32_t ms) = 0;
  // Waits for the time on the high-resolution counter, and ends no earlier than that. Up to
  // kSpinOnlyUpToUs a busy loop that neither sleeps nor yields; longer, a sleep and the spin.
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

// Busy waits up to this long stay busy loops; longer ones sleep first.
inline constexpr std::uint32_t kSpinOnlyUpToUs = 2000;

// What the real clock's waits stand on: the high-resolution counter and a sleep that gives up the
// processor but may end before the time or after it.
class WaitTimer {
 public:
  virtual ~WaitTimer() = default;
  // Counts per second of the counter.
  virtual std::int64_t Frequency() = 0;
  virtual std::int64_t Count() = 0;
  // Sleeps until about when the counter reads `count`; returns at once when it is past.
  virtual void SleepUntil(std::int64_t count) = 0;
  // How long before the end a sleeping wait wakes to spin the rest: about how late the sleep
  // wakes on an idle machine.
  virtual std::uint32_t SpinLastUs() = 0;
};

// The machine's: on Windows QueryPerformanceCounter, and a high-resolution waitable timer
// (Windows 10 1803 and later) or, where that cannot be made, Sleep; on POSIX the monotonic clock
// in nanoseconds and clock_nanosleep to the absolute time. One per thread that waits.
std::unique_ptr<WaitTimer> MakeSystemWaitTimer();
// The counts of the counter in `ns` nanoseconds, rounded up, and back, rounded down.
std::int64_t CountsIn(std::uint64_t ns, std::int64_t frequency);
std::uint64_t NanosecondsIn(std::int64_t counts, std::int64_t frequency);
// Waits until the counter reads `deadline`: sleeps until SpinLastUs before it when that is still
// ahead (`sleep`), then spins on the counter for what remains, so a sleep that ends early costs
// only the spin and never shortens the wait.
void WaitUntil(WaitTimer& timer, std::int64_t deadline, bool sleep);

// The machine's own time.
class RealClock final : public Clock {
 public:
  RealClock();
  // On another timer: the seam the tests' timers stand in at.
  explicit RealClock(WaitTimer& timer);
  void SleepMilliseconds(std::uint32_t ms) override;
  void BusyWaitMicroseconds(std::uint32_t us) override;
  std::int64_t ProcessClockMilliseconds() override;
  std::uint64_t NowMicroseconds() override;

 private:
  std::unique_ptr<WaitTimer> own_;
  WaitTimer& timer_;
  std::int64_t startCount_;
};

}  // namespace pd
