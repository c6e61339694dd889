#include "flashtool/os/clock.h"

#include <chrono>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#include <ctime>
#endif

namespace pd {
namespace {

#ifdef _WIN32
std::int64_t CounterFrequency() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return f.QuadPart;
}
std::int64_t CounterNow() {
  LARGE_INTEGER c;
  QueryPerformanceCounter(&c);
  return c.QuadPart;
}
#else
std::int64_t CounterFrequency() { return 1'000'000'000; }
std::int64_t CounterNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
#endif

}  // namespace

RealClock::RealClock() : startCount_(CounterNow()) {}

void RealClock::SleepMilliseconds(std::uint32_t ms) {
#ifdef _WIN32
  Sleep(ms);
#else
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
#endif
}

void RealClock::BusyWaitMicroseconds(std::uint32_t us) {
  const std::int64_t frequency = CounterFrequency();
  const std::int64_t start = CounterNow();
  for (;;) {
    // Elapsed time in single precision, as the controller's timing was tuned with.
    float elapsed = static_cast<float>(CounterNow() - start) / static_cast<float>(frequency) * 1000000.0f;
    if (!(elapsed < static_cast<float>(us))) return;
  }
}

std::int64_t RealClock::ProcessClockMilliseconds() {
#ifdef _WIN32
  // Windows' clock() counts wall time since the process started, in milliseconds.
  return static_cast<std::int64_t>(std::clock()) * 1000 / CLOCKS_PER_SEC;
#else
  // POSIX clock() counts processor time, which would leave out every sleep and transfer; the
  // wall time since start is what the figure means.
  return (CounterNow() - startCount_) / 1'000'000;
#endif
}

std::uint64_t RealClock::NowMicroseconds() {
  const std::int64_t ticks = CounterNow() - startCount_;
  const std::int64_t f = CounterFrequency();
  if (ticks <= 0) return 0;
  return static_cast<std::uint64_t>(ticks / f * 1'000'000 + ticks % f * 1'000'000 / f);
}

}  // namespace pd
