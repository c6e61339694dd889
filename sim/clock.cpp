#include "sim/clock.h"

#include <thread>

namespace pd::sim {

RealTimeClock::RealTimeClock() : start_(std::chrono::steady_clock::now()) {}

std::uint64_t RealTimeClock::NowNanoseconds() {
  // Bus time not yet waited for has passed all the same: a transfer never starts before the one
  // before it ended, as the device model sees it.
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_).count()) +
         owedNs_;
}

void RealTimeClock::PassBusTime(std::uint64_t ns) {
  owedNs_ += ns;
  if (owedNs_ < 1'000'000) return;
  const auto before = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::nanoseconds(owedNs_));
  const auto slept = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - before).count();
  owedNs_ = slept >= 0 && static_cast<std::uint64_t>(slept) < owedNs_ ? owedNs_ - static_cast<std::uint64_t>(slept) : 0;
}

}  // namespace pd::sim
