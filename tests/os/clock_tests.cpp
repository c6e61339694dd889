#include <gtest/gtest.h>

#include <chrono>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <ctime>
#endif

#include "flashtool/os/clock.h"
#include "tests/support/fake_wait_timer.h"

namespace pd {
namespace {

using test::FakeWaitTimer;

// How a platform sleep keeps the time asked, in counts of the counter.
struct SleepKind {
  const char* name;
  std::function<std::int64_t(std::int64_t asked, std::int64_t frequency)> took;
};

const SleepKind kSleeps[] = {
    {"on time", [](std::int64_t asked, std::int64_t) { return asked; }},
    {"returning at once", [](std::int64_t, std::int64_t) { return std::int64_t{0}; }},
    {"ending halfway", [](std::int64_t asked, std::int64_t) { return asked / 2; }},
    {"a system clock tick late", [](std::int64_t asked, std::int64_t f) { return asked + f * 156 / 10'000; }},
};

struct WaitCase {
  bool sleep;  // SleepMilliseconds, else BusyWaitMicroseconds
  std::uint32_t amount;
  std::uint64_t Us() const { return sleep ? std::uint64_t{amount} * 1000 : amount; }
  bool Sleeps() const { return sleep || amount > 2000; }
  std::string Name() const { return sleep ? "sleep " + std::to_string(amount) + " ms" : "wait " + std::to_string(amount) + " us"; }
};

const WaitCase kWaits[] = {
    {true, 5}, {true, 100}, {true, 200}, {false, 0}, {false, 500}, {false, 2000}, {false, 2001}, {false, 50'000},
};

// Every wait lasts at least what was asked, whatever the platform's sleep does, on counters of
// Windows' usual rate, of an odd rate (the ACPI power management timer's) and of nanoseconds.
// Waits up to 2 ms never sleep; longer ones sleep once.
TEST(RealClockWait, NeverShortWhateverThePlatformSleepDoes) {
  for (const std::int64_t frequency : {std::int64_t{10'000'000}, std::int64_t{3'579'545}, std::int64_t{1'000'000'000}}) {
    for (const SleepKind& kind : kSleeps) {
      // A sleep that gives nothing leaves 200 ms to spin: at a billion counts a second that is
      // more readings than the test needs to make its point.
      if (frequency == 1'000'000'000 && std::string(kind.name) != "on time") continue;
      for (const WaitCase& w : kWaits) {
        SCOPED_TRACE(w.Name() + ", " + kind.name + ", counter at " + std::to_string(frequency) + " Hz");
        FakeWaitTimer timer(frequency);
        timer.slept = [&](std::int64_t asked) { return kind.took(asked, frequency); };
        RealClock clock(timer);
        const std::int64_t start = timer.now;
        if (w.sleep) {
          clock.SleepMilliseconds(w.amount);
        } else {
          clock.BusyWaitMicroseconds(w.amount);
        }
        const std::int64_t elapsed = timer.now - start;
        // elapsed / frequency >= us / 1e6, in whole numbers.
        EXPECT_GE(static_cast<unsigned __int128>(elapsed) * 1'000'000,
                  static_cast<unsigned __int128>(w.Us()) * static_cast<unsigned __int128>(frequency));
        EXPECT_EQ(timer.sleeps, w.Sleeps() ? 1 : 0);
      }
    }
  }
}

// A long wait sleeps all but its last stretch: with a sleep that keeps time, it spins only for
// the timer's last stretch (here 200 us); with one that wakes late it returns at once.
TEST(RealClockWait, LongWaitsSleepMostOfTheirTime) {
  for (const WaitCase& w : {WaitCase{true, 5}, WaitCase{true, 200}, WaitCase{false, 50'000}}) {
    SCOPED_TRACE(w.Name());
    FakeWaitTimer onTime;  // 10 MHz: 200 us are 2000 counts
    RealClock clock(onTime);
    const std::int64_t start = onTime.now;
    w.sleep ? clock.SleepMilliseconds(w.amount) : clock.BusyWaitMicroseconds(w.amount);
    const std::int64_t spun = onTime.now - start - onTime.sleptCounts;
    EXPECT_GE(onTime.sleptCounts, static_cast<std::int64_t>(w.Us()) * 10 - 2010);
    EXPECT_LE(spun, 2000 + 3);

    FakeWaitTimer late;
    late.slept = [](std::int64_t asked) { return asked + 156'000; };
    RealClock lateClock(late);
    const std::int64_t lateStart = late.now;
    w.sleep ? lateClock.SleepMilliseconds(w.amount) : lateClock.BusyWaitMicroseconds(w.amount);
    EXPECT_LE(late.now - lateStart - late.sleptCounts, 4);
  }
}

// The 500 us before a status or page read stays a busy loop on the counter, and a wait of 0
// returns after one further reading.
TEST(RealClockWait, SubMillisecondWaitsSpinOnTheCounter) {
  FakeWaitTimer timer;
  RealClock clock(timer);
  const std::int64_t readsBefore = timer.reads;
  clock.BusyWaitMicroseconds(0);
  EXPECT_EQ(timer.reads - readsBefore, 2);  // the start, and one more
  const std::int64_t start = timer.now;
  clock.BusyWaitMicroseconds(500);
  EXPECT_EQ(timer.sleeps, 0);
  EXPECT_GE(timer.now - start, 5000);
  EXPECT_LE(timer.now - start, 5002);
}

TEST(Counts, RoundedUpToTheCounterAndDownFromIt) {
  EXPECT_EQ(CountsIn(500'000, 10'000'000), 5000);
  EXPECT_EQ(CountsIn(1'000, 3'579'545), 4);  // 3.58 counts
  EXPECT_EQ(CountsIn(0, 3'579'545), 0);
  EXPECT_EQ(CountsIn(4'294'967'295'000'000ull, 10'000'000), 42'949'672'950'000);  // 49.7 days of ms
  EXPECT_EQ(NanosecondsIn(4, 3'579'545), 1'117u);
  EXPECT_EQ(NanosecondsIn(-5, 10'000'000), 0u);
  EXPECT_EQ(NanosecondsIn(10'000'000, 10'000'000), 1'000'000'000u);
}

// These measure the machine's own time, so they wait for real, but only briefly.

std::int64_t MicrosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

double ThreadCpuMilliseconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user);
  auto value = [](const FILETIME& t) { return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return static_cast<double>(value(kernel) + value(user)) / 10'000.0;
#else
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
#endif
}

TEST(RealClock, BusyWaitLastsAtLeastTheTime) {
  RealClock clock;
  for (std::uint32_t us : {0u, 500u, 3000u}) {
    const auto start = std::chrono::steady_clock::now();
    clock.BusyWaitMicroseconds(us);
    const std::int64_t elapsed = MicrosecondsSince(start);
    EXPECT_GE(elapsed, static_cast<std::int64_t>(us)) << us;
    EXPECT_LT(elapsed, static_cast<std::int64_t>(us) + 200000) << us;
  }
}

// The run test's pause on the machine's timer: at least 50 ms, and asleep for most of it (the
// spin of its last stretch is a millisecond at most; a loaded machine only lowers the CPU time a
// spin gets). Windows charges a thread's processor time in whole ticks of 10 to 15.6 ms, so that
// millisecond may read as one tick: a pause that spun would read 50.
TEST(RealClock, FiftyMillisecondPauseSleeps) {
  RealClock clock;
  const double cpuBefore = ThreadCpuMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  clock.BusyWaitMicroseconds(50'000);
  const std::int64_t elapsed = MicrosecondsSince(start);
  const double cpu = ThreadCpuMilliseconds() - cpuBefore;
  EXPECT_GE(elapsed, 50'000);
  EXPECT_LT(cpu, 25.0);
}

TEST(RealClock, ProcessClockCountsMillisecondsOfWallTime) {
  // Sleeping uses no processor time; the process clock still has to count it.
  RealClock clock;
  const std::int64_t before = clock.ProcessClockMilliseconds();
  const auto start = std::chrono::steady_clock::now();
  clock.SleepMilliseconds(40);
  const std::int64_t slept = MicrosecondsSince(start) / 1000;
  const std::int64_t counted = clock.ProcessClockMilliseconds() - before;
  EXPECT_GE(slept, 40);
  // A clock tick of the C library may be up to a few milliseconds coarse.
  EXPECT_GE(counted, slept - 16);
  EXPECT_LE(counted, slept + 16);
}

}  // namespace
}  // namespace pd
