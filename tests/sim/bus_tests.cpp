// The simulated bus: transcript form, bus-time model, controllers and openings.
#include <gtest/gtest.h>

#include <functional>

#include "tests/sim/sim_bench.h"
#include "tests/support/fake_wait_timer.h"
#include "tests/support/temp_dir.h"

namespace pd::sim::test {
namespace {

std::unique_ptr<I2cDevice> Open(SimBus& bus, const std::string& id, std::uint32_t address,
                                I2cBusSpeed speed = I2cBusSpeed::FastMode) {
  I2cConnectionSettings settings;
  settings.SlaveAddress = address;
  settings.BusSpeed = speed;
  return bus.FromId(id, settings);
}

TEST(SimBusTranscript, OneLinePerTransferStampedWhenItStarts) {
  pd::test::TempDir dir;
  Bench bench;
  ASSERT_TRUE(bench.bus.AppendTranscriptTo(dir / "wire.log"));
  bench.W({0xFE, 0x5A, 0xA5});            // 38 periods of 2.5 us: 95 us
  bench.WR({0xFF, 0xC0}, 4);              // 75 periods: 187.5 us
  Bytes two(2);
  bench.device->ReadPartial(two);         // 29 periods: 72.5 us
  auto absent = Open(bench.bus, "SIM\\I2C1", 0x41);
  absent->WritePartial(Bytes{0xB6});      // no slave: start, address, stop = 27.5 us
  Bytes in(2, 0xEE);
  absent->WriteReadPartial(Bytes{0xB6}, in);
  EXPECT_EQ(in, (Bytes{0xEE, 0xEE}));
  const std::vector<std::string> expected{
      "t=0 W FE 5A A5  => FullTransfer 3",
      "t=95 WR FF C0 / 4  => FullTransfer 6 : 6D 27 00 00",
      "t=282 R / 2  => FullTransfer 2 : 6D 27",
      "t=355 W B6  => SlaveAddressNotAcknowledged 0",
      "t=382 WR B6 / 2  => SlaveAddressNotAcknowledged 0 :",
  };
  EXPECT_EQ(bench.bus.Transcript(), expected);
  std::string file;
  for (const std::string& line : expected) file += line + "\n";
  EXPECT_EQ(dir.ReadFile("wire.log"), file);
}

TEST(SimBusTranscript, FileIsAppendedTo) {
  pd::test::TempDir dir;
  dir.WriteFile("wire.log", "earlier run\n");
  Bench bench;
  ASSERT_TRUE(bench.bus.AppendTranscriptTo(dir / "wire.log"));
  bench.W({0x1A});
  EXPECT_EQ(dir.ReadFile("wire.log"), "earlier run\nt=0 W 1A  => FullTransfer 1\n");
}

TEST(SimBusTime, TransfersAdvanceTheClockByTheirTimeOnTheWire) {
  Bench fast;
  // 130 bytes at 400 kHz: start + (1 address + 130 data) x 9 + stop = 1181 periods of 2.5 us.
  fast.W(Bytes(130, 0x00));
  EXPECT_EQ(fast.clock.NowNanoseconds(), 2'952'500u);
  EXPECT_EQ(fast.clock.NowMicroseconds(), 2952u);
  // Write 2, read 256: 1 + 27 + 1 + 9 x 257 + 1 = 2343 periods = 5857.5 us.
  fast.WR({0xFF, 0xF7}, 256);
  EXPECT_EQ(fast.clock.NowNanoseconds(), 2'952'500u + 5'857'500u);

  Bench slow(DefaultDeviceConfig(), I2cBusSpeed::StandardMode);
  slow.W(Bytes(130, 0x00));  // the same 1181 periods of 10 us
  EXPECT_EQ(slow.clock.NowNanoseconds(), 11'810'000u);
}

TEST(SimBusTime, SleepsAndBusyWaitsAdvanceTheVirtualClock) {
  VirtualClock clock;
  clock.SleepMilliseconds(5);
  clock.BusyWaitMicroseconds(500);
  EXPECT_EQ(clock.NowMicroseconds(), 5500u);
  EXPECT_EQ(clock.ProcessClockMilliseconds(), 5);
}

// Bus time below a millisecond is owed, not yet slept: the clock counts it all the same, so a
// transfer never starts (as the device sees it) before the one before it ended. Else a page
// program would still be busy when the next page arrives, and every update on this clock fails.
TEST(SimBusTime, RealTimeClockCountsBusTimeNotYetWaitedFor) {
  pd::test::FakeWaitTimer timer(1'000'000'000);  // counts of nanoseconds
  RealTimeClock clock(timer);
  const std::uint64_t before = clock.NowNanoseconds();
  clock.PassBusTime(600'000);
  EXPECT_EQ(timer.sleeps, 0);
  EXPECT_GE(clock.NowNanoseconds(), before + 600'000);
  clock.PassBusTime(600'000);  // now over a millisecond: slept, and still counted once
  EXPECT_EQ(timer.sleeps, 1);
  const std::uint64_t after = clock.NowNanoseconds();
  EXPECT_GE(after, before + 1'200'000);
  EXPECT_LT(after, before + 1'200'000 + 100);
}

// The bus time of a whole update (3.268 s, in transfers of 250 us) on a machine whose sleeps wake
// late or early: the bus sleeps to absolute deadlines, so the run lasts the modelled time to
// within one wake's lateness and the millisecond not yet slept, however many sleeps it took.
// The modelled time seen by the device never goes back, and "Used Time=" is never below the
// machine's time.
TEST(SimBusTime, RealTimeClockKeepsTheModelledTimeOverARun) {
  const struct {
    const char* name;
    std::function<std::int64_t(std::int64_t)> slept;
  } kinds[] = {
      {"100 us late", [](std::int64_t asked) { return asked + 100'000; }},
      {"a system clock tick late", [](std::int64_t asked) { return asked + 15'600'000; }},
      {"ending halfway", [](std::int64_t asked) { return asked / 2; }},
  };
  constexpr std::uint64_t kTransferNs = 250'000;
  constexpr int kTransfers = 13'072;  // 3.268 s
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    pd::test::FakeWaitTimer timer(1'000'000'000);
    timer.slept = kind.slept;
    RealTimeClock clock(timer);
    const std::int64_t start = timer.now;
    std::uint64_t modelled = clock.NowNanoseconds();
    for (int i = 0; i < kTransfers; ++i) {
      clock.PassBusTime(kTransferNs);
      const std::uint64_t now = clock.NowNanoseconds();
      ASSERT_GE(now, modelled + kTransferNs);
      modelled = now;
      ASSERT_GE(clock.ProcessClockMilliseconds() * 1'000'000 + 1'000'000,
                static_cast<std::int64_t>(NanosecondsIn(timer.now - start, timer.Frequency())));
    }
    const std::int64_t machine = timer.now - start;
    const std::int64_t bus = static_cast<std::int64_t>(kTransferNs) * kTransfers;
    EXPECT_GT(timer.sleeps, 100);
    EXPECT_GE(machine, bus - 1'000'000);
    EXPECT_LE(machine, bus + 15'600'000 + 1'000'000);
  }
}

TEST(SimBusControllers, EnumeratesInOrderAndFiltersByFriendlyName) {
  VirtualClock clock;
  SimBus bus(clock);
  bus.AddController("I2C1");
  bus.AddController("I2C3", "ACPI\\VEN_INT&DEV_33C3\\3");
  const auto all = bus.FindAll(std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].FriendlyName, "I2C1");
  EXPECT_EQ(all[0].Id, "SIM\\I2C1");
  EXPECT_EQ(all[1].FriendlyName, "I2C3");
  EXPECT_EQ(all[1].Id, "ACPI\\VEN_INT&DEV_33C3\\3");
  const auto named = bus.FindAll(std::string("I2C3"));
  ASSERT_EQ(named.size(), 1u);
  EXPECT_EQ(named[0].Id, "ACPI\\VEN_INT&DEV_33C3\\3");
  EXPECT_TRUE(bus.FindAll(std::string("I2C9")).empty());
}

TEST(SimBusControllers, OpeningsAreExclusiveAndInUseAddressesRefused) {
  VirtualClock clock;
  SimBus bus(clock);
  bus.AddController("I2C1", {}, {0x50});
  bus.AddDevice("I2C1", 0x40, DefaultDeviceConfig());
  EXPECT_EQ(Open(bus, "SIM\\I2C1", 0x50), nullptr);
  auto first = Open(bus, "SIM\\I2C1", 0x40, I2cBusSpeed::StandardMode);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->DeviceId(), "SIM\\I2C1");
  EXPECT_EQ(first->ConnectionSettings().SlaveAddress, 0x40u);
  EXPECT_EQ(first->ConnectionSettings().BusSpeed, I2cBusSpeed::StandardMode);
  EXPECT_EQ(Open(bus, "SIM\\I2C1", 0x40), nullptr);
  first.reset();
  EXPECT_NE(Open(bus, "SIM\\I2C1", 0x40), nullptr);
  EXPECT_THROW(Open(bus, "SIM\\I2C9", 0x40), PlatformException);
}

}  // namespace
}  // namespace pd::sim::test
