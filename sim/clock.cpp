#include "sim/clock.h"

#include <algorithm>

namespace pd::sim {
namespace {

// Bus time below this is carried to the next transfer rather than slept.
constexpr std::int64_t kSleepFromNs = 1'000'000;

}  // namespace

RealTimeClock::RealTimeClock() : own_(pd::MakeSystemWaitTimer()), timer_(*own_), real_(timer_), startCount_(timer_.Count()) {}

RealTimeClock::RealTimeClock(pd::WaitTimer& timer) : timer_(timer), real_(timer), startCount_(timer.Count()) {}

std::uint64_t RealTimeClock::MachineNanoseconds() { return pd::NanosecondsIn(timer_.Count() - startCount_, timer_.Frequency()); }

std::uint64_t RealTimeClock::NowNanoseconds() {
  // Never below 0: the model falls behind only by a late wake, after the machine's time passed.
  const std::int64_t now = static_cast<std::int64_t>(MachineNanoseconds()) + aheadNs_;
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

std::int64_t RealTimeClock::ProcessClockMilliseconds() {
  return static_cast<std::int64_t>((MachineNanoseconds() + static_cast<std::uint64_t>(std::max<std::int64_t>(aheadNs_, 0))) /
                                   1'000'000);
}

void RealTimeClock::PassBusTime(std::uint64_t ns) {
  aheadNs_ += static_cast<std::int64_t>(ns);
  if (aheadNs_ < kSleepFromNs) return;
  const std::int64_t before = timer_.Count();
  timer_.SleepUntil(before + pd::CountsIn(static_cast<std::uint64_t>(aheadNs_), timer_.Frequency()));
  // What the sleep took, early or late, comes off; what it left is carried.
  aheadNs_ -= static_cast<std::int64_t>(pd::NanosecondsIn(timer_.Count() - before, timer_.Frequency()));
}

}  // namespace pd::sim
