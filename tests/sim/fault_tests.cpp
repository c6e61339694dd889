// Fault injection: the fault layer in front of the model and the faults inside it.
#include <gtest/gtest.h>

#include "tests/sim/sim_bench.h"

namespace pd::sim::test {
namespace {

using S = I2cTransferStatus;

// Starts from the default device, so the built-in image is loaded and register B6 answers 00 03. A
// test that needs blank flash must clear or replace Image afterwards, before it builds the Bench.
DeviceConfig WithFaults(std::vector<Fault> faults) {
  DeviceConfig config = DefaultDeviceConfig();
  config.Faults = std::move(faults);
  return config;
}

TEST(SimFaults, TransferFaultsApplyAtFromOrAlways) {
  struct Case {
    const char* name;
    Fault fault;
    std::vector<S> statuses;  // of transfers 1..4
  };
  const Case cases[] = {
      {"nack at 2", Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, 2), {S::FullTransfer, S::SlaveAddressNotAcknowledged, S::FullTransfer, S::FullTransfer}},
      {"nack from 3", Fault::OnTransfer(FaultKind::Nack, FaultWhen::From, 3), {S::FullTransfer, S::FullTransfer, S::SlaveAddressNotAcknowledged, S::SlaveAddressNotAcknowledged}},
      {"unknown always", Fault::OnTransfer(FaultKind::Unknown, FaultWhen::Always), {S::UnknownError, S::UnknownError, S::UnknownError, S::UnknownError}},
      {"stretch at 1", Fault::OnTransfer(FaultKind::Stretch, FaultWhen::At, 1), {S::ClockStretchTimeout, S::FullTransfer, S::FullTransfer, S::FullTransfer}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh bench for each case starts the transfer count at 1 again, which the fault positions
    // rely on.
    Bench bench(WithFaults({c.fault}));
    for (std::size_t i = 0; i < c.statuses.size(); ++i) {
      // The 0xEE filler tells a buffer the transfer left alone from one that was filled with
      // zeros.
      Bytes in(2, 0xEE);
      const I2cTransferResult r = bench.device->WriteReadPartial(Bytes{0xB6}, in);
      EXPECT_EQ(r.Status, c.statuses[i]) << "transfer " << i + 1;
      if (c.statuses[i] == S::FullTransfer) {
        // The count covers both phases: one byte written plus two read.
        EXPECT_EQ(r.BytesTransferred, 3u);
        EXPECT_EQ(in, (Bytes{0x00, 0x03}));
      } else {
        EXPECT_EQ(r.BytesTransferred, 0u);
        EXPECT_EQ(in, (Bytes{0xEE, 0xEE}));
      }
    }
    // Failed transfers count as well, so "at 2" and "from 3" number attempts, not successes.
    EXPECT_EQ(bench.bus.TransferCount("I2C1", 0x40), 4u);
  }
}

TEST(SimFaults, StretchHoldsTheBusUntilTheTimeOut) {
  Bench bench(WithFaults({Fault::OnTransfer(FaultKind::Stretch, FaultWhen::Always)}));
  bench.W({0x1A});
  // 10 ms of stretching plus start, address byte and stop (11 periods of 2.5 us).
  EXPECT_EQ(bench.clock.NowNanoseconds(), 10'027'500u);
}

TEST(SimFaults, PartialTransferDeliversOnlyTheFirstBytes) {
  Bytes data{0xFF, 0xF7};
  data.insert(data.end(), 128, 0x00);
  {
    SCOPED_TRACE("page data cut after 10 bytes: the prefix and 8 data bytes arrive");
    // The fault goes by transfer number, and EnterFlash alone makes two, so a transfer added
    // before the data write would move the cut onto another command.
    DeviceConfig config = WithFaults({Fault::PartialAfter(10, FaultWhen::At, 6)});
    config.Image.clear();
    Bench bench(config);
    bench.EnterFlash();                     // transfers 1, 2
    bench.Cmd(0x04);                        // 3
    bench.W({0xFF, 0xFA, 0x00, 0x05});      // 4
    bench.Cmd(0x16);                        // 5
    const I2cTransferResult r = bench.W(data);  // 6
    EXPECT_EQ(r.Status, S::PartialTransfer);
    EXPECT_EQ(r.BytesTransferred, 10u);
    const auto& flash = bench.pd->Flash();
    // The address write selects page 5, offset 0, so the 10 - 2 = 8 data bytes land at 0x500 to
    // 0x507 and 0x508 stays erased.
    EXPECT_EQ(Bytes(flash.begin() + 0x500, flash.begin() + 0x508), Bytes(8, 0x00));
    EXPECT_EQ(flash[0x508], 0xFF);
  }
  {
    SCOPED_TRACE("write enable cut after FF FE: the program that follows is refused");
    // The first fault cuts the write enable itself. The second applies to all transfers, but its
    // limit of 200 is above the 2 + 128 = 130 bytes of the data write, which therefore goes
    // through whole.
    DeviceConfig config = WithFaults({Fault::PartialAfter(2, FaultWhen::At, 3), Fault::PartialAfter(200, FaultWhen::Always)});
    config.Image.clear();
    Bench bench(config);
    bench.EnterFlash();                     // 1, 2
    EXPECT_EQ(bench.W({0xFF, 0xFE, 0x04, 0x01}).Status, S::PartialTransfer);  // 3
    bench.W({0xFF, 0xFA, 0x00, 0x05});      // 4
    bench.Cmd(0x16);                        // 5
    EXPECT_EQ(bench.W(data).Status, S::FullTransfer);  // longer than 200 bytes only would be cut
    // The data is all zeros, so an accepted program would have left 0x00 here.
    EXPECT_EQ(bench.pd->Flash()[0x500], 0xFF);
    // Index 2 is transfer 3; taking the text from "=>" on keeps the time stamp out of the
    // comparison.
    EXPECT_EQ(bench.bus.Transcript()[2].substr(bench.bus.Transcript()[2].find("=>")), "=> PartialTransfer 2");
  }
  {
    SCOPED_TRACE("write-read cut in its read phase");
    // The limit runs across both phases: B6 uses one byte of the two, so one read byte arrives and
    // the second keeps its filler.
    Bench bench(WithFaults({Fault::PartialAfter(2, FaultWhen::Always)}));
    Bytes in(2, 0xEE);
    const I2cTransferResult r = bench.device->WriteReadPartial(Bytes{0xB6}, in);
    EXPECT_EQ(r.Status, S::PartialTransfer);
    EXPECT_EQ(r.BytesTransferred, 2u);
    EXPECT_EQ(in, (Bytes{0x00, 0xEE}));
    EXPECT_EQ(bench.bus.Transcript().back(), "t=0 WR B6 / 2  => PartialTransfer 2 : 00");
  }
}

TEST(SimFaults, ThrowFailsThePlatformCall) {
  Bench bench(WithFaults({Fault::OnTransfer(FaultKind::Throw, FaultWhen::At, 2)}));
  bench.W({0x1A});
  try {
    bench.W({0xB6});
    FAIL() << "no exception";
  } catch (const PlatformException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0x8007045Du);
    EXPECT_STREQ(e.what(), "The request could not be performed because of an I/O device error.");
  }
  EXPECT_EQ(bench.W({0xB6}).Status, S::FullTransfer);
  // The first write takes 50 us: start, two bytes of 9 periods and stop make 20 periods of 2.5 us.
  // The throwing call takes no bus time, so the next transfer also starts at t=50.
  const std::vector<std::string> expected{
      "t=0 W 1A  => FullTransfer 1",
      "t=50 W B6  => throw 0x8007045D The request could not be performed because of an I/O device error.",
      "t=50 W B6  => FullTransfer 1",
  };
  EXPECT_EQ(bench.bus.Transcript(), expected);
}

TEST(SimFaults, PowerLossLeavesTheDeviceSilentWithItsFlashAsItWas) {
  DeviceConfig config = WithFaults({Fault::PowerLossAt(4)});
  Bench bench(config);
  bench.EnterFlash();  // 1, 2
  // With the write enable already delivered, only the loss of the next command keeps the flash
  // from being erased.
  bench.Cmd(0x04);     // 3
  bench.Cmd(0x07);     // 4: never arrives
  EXPECT_FALSE(bench.pd->Powered());
  EXPECT_EQ(bench.pd->ChipErases(), 0u);
  EXPECT_EQ(bench.W({0xFF, 0xC0}).Status, S::SlaveAddressNotAcknowledged);
  const Bytes image = BuiltInImage();
  // Compares just the image's length, as the flash may be longer than the image.
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bench.pd->Flash().begin()));
}

TEST(SimFaults, NotReadyAnswersTheKthWriteEnableStatusRead) {
  // The numbers count status reads that follow a write enable. If the finishing reads counted too,
  // 2 and 4 would fall on those of the first two rounds, and every entry of `seen` would be 0x82.
  Bench bench(WithFaults({Fault::NotReadyAt(2), Fault::NotReadyAt(4)}));
  bench.EnterFlash();
  std::vector<std::uint8_t> seen;
  for (int i = 0; i < 5; ++i) {
    bench.Cmd(0x04);
    bench.Cmd(0x09);
    seen.push_back(bench.Reg({0xFF, 0xF7}));
    bench.Cmd(0x05);  // the finishing status read is not a write-enable status read
    bench.Cmd(0x09);
    EXPECT_EQ(bench.Reg({0xFF, 0xF7}), 0x00);
  }
  EXPECT_EQ(seen, (Bytes{0x82, 0x00, 0x82, 0x00, 0x82}));
}

TEST(SimFaults, EraseStuckNeverFinishes) {
  Bench bench(WithFaults({Fault::Simple(FaultKind::EraseStuck)}));
  bench.EnterFlash();
  bench.Cmd(0x04);
  bench.Cmd(0x07);
  // Far longer than the 100 ms after which the erase in the stuck-bits test is read back.
  bench.clock.SleepMilliseconds(60'000);
  EXPECT_EQ(bench.Reg({0xFF, 0xFF}), 0x10);
}

TEST(SimFaults, StuckBitsReadAsZeroWhateverIsWritten) {
  DeviceConfig config = WithFaults({Fault::Stuck(0x1234, 0x81)});
  // An image of all FF that reaches past 0x1234 means any zero bit there comes from the fault:
  // 0xFF without the bits of 0x81 is 0x7E.
  config.Image.assign(0x2000, 0xFF);
  Bench bench(config);
  EXPECT_EQ(bench.pd->Flash()[0x1234], 0x7E);
  EXPECT_EQ(bench.pd->Flash()[0x1235], 0xFF);
  bench.EnterFlash();
  bench.Cmd(0x04);
  bench.Cmd(0x07);
  bench.clock.SleepMilliseconds(100);
  EXPECT_EQ(bench.pd->Flash()[0x1234], 0x7E);
  // The offset comes first, then the page: page 0x12 starts at 0x1200, so byte 0x34 of the buffer
  // is address 0x1234.
  bench.W({0xFF, 0xFA, 0x00, 0x12});
  bench.Cmd(0x13);
  // The page buffer needs this wait after the read command; read sooner, it would still hold its
  // earlier content.
  bench.clock.BusyWaitMicroseconds(500);
  const Bytes page = bench.WR({0xFF, 0xF7}, 256);
  EXPECT_EQ(page[0x34], 0x7E);
  EXPECT_EQ(page[0x33], 0xFF);
}

TEST(SimFaults, NoHandoverKeepsRegister1ENonZero) {
  Bench bench(WithFaults({Fault::Simple(FaultKind::NoHandover)}));
  bench.W({0x1E, 0x01});
  // Without the fault the register falls to 0x00 on the third read after the request, so ten reads
  // go well past that point.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(bench.Reg({0x1E}), 0x01);
}

TEST(SimFaults, NoRestartNeverReportsReady) {
  Bench bench(WithFaults({Fault::Simple(FaultKind::NoRestart)}));
  // Bit 4 of D3 has to be set first, or the D1 write would not reset anything and the test would
  // not reach the restart.
  bench.W({0xFF, 0xD3, 0x10});
  bench.W({0xFF, 0xD1, 0x01});
  bench.clock.SleepMilliseconds(10'000);
  EXPECT_EQ(bench.Reg({0x1A}), 0x00);
  // The version register still answers, so a version read cannot stand in for polling 1A to learn
  // that the restart is over.
  EXPECT_EQ(bench.WR({0xB6}, 2), (Bytes{0x00, 0x03}));
}

}  // namespace
}  // namespace pd::sim::test
