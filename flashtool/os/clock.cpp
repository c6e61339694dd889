#include "flashtool/os/clock.h"

#ifdef _WIN32
#include <windows.h>
#include <ctime>
#else
#include <cerrno>
#include <ctime>
#endif

namespace pd {
namespace {

#ifdef _WIN32
// Windows 10 1803 and later: a timer that fires on time rather than on the system clock's next
// tick (15.6 ms by default). Older systems refuse the flag; the mingw-w64 headers do not name it.
constexpr DWORD kCreateWaitableTimerHighResolution = 0x00000002;

class SystemWaitTimer final : public WaitTimer {
 public:
  SystemWaitTimer() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    frequency_ = f.QuadPart;
    timer_ = CreateWaitableTimerExW(nullptr, nullptr, kCreateWaitableTimerHighResolution, TIMER_ALL_ACCESS);
  }
  ~SystemWaitTimer() override {
    if (timer_) CloseHandle(timer_);
  }
  std::int64_t Frequency() override { return frequency_; }
  std::int64_t Count() override {
    LARGE_INTEGER c;
    QueryPerformanceCounter(&c);
    return c.QuadPart;
  }
  void SleepUntil(std::int64_t count) override {
    // Relative due time in units of 100 ns.
    const auto units = static_cast<std::int64_t>(NanosecondsIn(count - Count(), frequency_) / 100);
    if (units <= 0) return;
    if (timer_) {
      LARGE_INTEGER due;
      due.QuadPart = -units;  // negative: relative to now
      if (SetWaitableTimer(timer_, &due, 0, nullptr, nullptr, FALSE) &&
          WaitForSingleObject(timer_, INFINITE) == WAIT_OBJECT_0) {
        return;
      }
    }
    // Without the timer: Sleep, which may end a system clock tick early or late.
    Sleep(static_cast<DWORD>(units / 10'000));
  }
  // The high-resolution timer wakes within about half a millisecond; Sleep's lateness is a tick
  // of the system clock, too long to spin away.
  std::uint32_t SpinLastUs() override { return 1000; }

 private:
  std::int64_t frequency_ = 1;
  HANDLE timer_ = nullptr;
};
#else
class SystemWaitTimer final : public WaitTimer {
 public:
  std::int64_t Frequency() override { return 1'000'000'000; }
  std::int64_t Count() override {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
  }
  void SleepUntil(std::int64_t count) override {
    timespec until{};
    until.tv_sec = static_cast<time_t>(count / 1'000'000'000);
    until.tv_nsec = static_cast<long>(count % 1'000'000'000);
    // To an absolute time, so a signal that interrupts the sleep costs nothing: sleep again.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
  }
  // The kernel wakes a sleeper some tens of microseconds late (its timer slack is 50 us).
  std::uint32_t SpinLastUs() override { return 200; }
};
#endif

}  // namespace

std::unique_ptr<WaitTimer> MakeSystemWaitTimer() { return std::make_unique<SystemWaitTimer>(); }

std::int64_t CountsIn(std::uint64_t ns, std::int64_t frequency) {
  const auto f = static_cast<std::uint64_t>(frequency);
  return static_cast<std::int64_t>(ns / 1'000'000'000 * f + (ns % 1'000'000'000 * f + 999'999'999) / 1'000'000'000);
}

std::uint64_t NanosecondsIn(std::int64_t counts, std::int64_t frequency) {
  if (counts <= 0) return 0;
  const auto c = static_cast<std::uint64_t>(counts);
  const auto f = static_cast<std::uint64_t>(frequency);
  return c / f * 1'000'000'000 + c % f * 1'000'000'000 / f;
}

void WaitUntil(WaitTimer& timer, std::int64_t deadline, bool sleep) {
  if (sleep) {
    const std::int64_t wake = deadline - CountsIn(std::uint64_t{timer.SpinLastUs()} * 1000, timer.Frequency());
    if (wake - timer.Count() > 0) timer.SleepUntil(wake);
  }
  // The rest on the counter, also when the sleep ended early.
  while (timer.Count() - deadline < 0) {
  }
}

RealClock::RealClock() : own_(MakeSystemWaitTimer()), timer_(*own_), startCount_(timer_.Count()) {}

RealClock::RealClock(WaitTimer& timer) : timer_(timer), startCount_(timer.Count()) {}

void RealClock::SleepMilliseconds(std::uint32_t ms) {
  const std::int64_t start = timer_.Count();
  WaitUntil(timer_, start + CountsIn(std::uint64_t{ms} * 1'000'000, timer_.Frequency()), true);
}

void RealClock::BusyWaitMicroseconds(std::uint32_t us) {
  const std::int64_t start = timer_.Count();
  WaitUntil(timer_, start + CountsIn(std::uint64_t{us} * 1000, timer_.Frequency()), us > kSpinOnlyUpToUs);
}

std::int64_t RealClock::ProcessClockMilliseconds() {
#ifdef _WIN32
  // Windows' clock() counts wall time since the process started, in milliseconds.
  return static_cast<std::int64_t>(std::clock()) * 1000 / CLOCKS_PER_SEC;
#else
  // POSIX clock() counts processor time, which would leave out every sleep and transfer; the
  // wall time since start is what the figure means.
  return static_cast<std::int64_t>(NanosecondsIn(timer_.Count() - startCount_, timer_.Frequency()) / 1'000'000);
#endif
}

std::uint64_t RealClock::NowMicroseconds() {
  return NanosecondsIn(timer_.Count() - startCount_, timer_.Frequency()) / 1000;
}

}  // namespace pd
