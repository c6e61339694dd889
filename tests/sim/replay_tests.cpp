// A device of the simulated bus answering from a recorded run.
#include <gtest/gtest.h>

#include "sim/sim.h"

namespace pd::sim {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Recording, TheFirstRunOfAFileIsReplayed) {
  const Recording r = ParseRecording(
      "# run: KVOZEROvu 0x40 1 V | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n"
      "t=0 W 1A  => FullTransfer 1\r\n"
      "\n"
      "t=50 WR B6 / 2  => FullTransfer 3 : 00 03\n"
      "# run: KVOZEROvu 0x40 1 E | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n"
      "t=0 W FE 5A A5  => FullTransfer 3\n",
      "rec.log");
  ASSERT_EQ(r.Steps.size(), 2u);
  EXPECT_EQ(r.Steps[0].Line, 2);
  EXPECT_EQ(r.Steps[1].Line, 4);
  EXPECT_EQ(r.Steps[1].Transfer.In, (Bytes{0x00, 0x03}));
  EXPECT_EQ(r.EndLine, 5);
  // A bus transcript has no run line: all of it is one run.
  EXPECT_EQ(ParseRecording("t=0 W 1A  => FullTransfer 1\nt=0 W 1A  => FullTransfer 1", "bus.log").EndLine, 3);
  try {
    ParseRecording("t=0 W 1A  => FullTransfer 1\nt=0 W 1A  => FullTransfer 9\n", "rec.log");
    ADD_FAILURE() << "accepted";
  } catch (const RecordingError& e) {
    EXPECT_EQ(e.line(), 2);
  }
}

// The device answers as recorded and keeps the clock no earlier than the recording: a transfer
// starts at its recorded time when the run reaches it sooner, and takes its time on the wire.
TEST(Replay, AnswersAsRecordedAndFollowsTheRecordedTime) {
  VirtualClock clock;
  SimBus bus(clock);
  bus.AddController("I2C1");
  bus.AddReplayDevice("I2C1", 0x40,
                      std::make_shared<const Recording>(ParseRecording(
                          "t=0 W 1A  => FullTransfer 1\n"
                          "t=5000 WR B6 / 2  => FullTransfer 3 : 00 03\n"
                          "t=10 R / 4  => PartialTransfer 1 : 6D\n"
                          "t=10 W FF FE 04 01  => ClockStretchTimeout 0\n"
                          "t=10 W B6  => throw 0x80070490 Element not found.\n",
                          "rec.log")));
  EXPECT_EQ(bus.Device("I2C1", 0x40), nullptr);  // no model behind it
  I2cConnectionSettings settings;
  settings.SlaveAddress = 0x40;
  settings.BusSpeed = I2cBusSpeed::FastMode;
  std::unique_ptr<I2cDevice> device = bus.FromId("SIM\\I2C1", settings);

  EXPECT_EQ(device->WritePartial(Bytes{0x1A}).Status, I2cTransferStatus::FullTransfer);
  Bytes version(2);
  const I2cTransferResult read = device->WriteReadPartial(Bytes{0xB6}, version);
  EXPECT_EQ(read.BytesTransferred, 3u);
  EXPECT_EQ(version, (Bytes{0x00, 0x03}));
  Bytes four(4, 0xEE);
  const I2cTransferResult partial = device->ReadPartial(four);
  EXPECT_EQ(partial.Status, I2cTransferStatus::PartialTransfer);
  EXPECT_EQ(four, (Bytes{0x6D, 0xEE, 0xEE, 0xEE}));
  EXPECT_EQ(device->WritePartial(Bytes{0xFF, 0xFE, 0x04, 0x01}).Status, I2cTransferStatus::ClockStretchTimeout);
  try {
    device->WritePartial(Bytes{0xB6});
    ADD_FAILURE() << "no platform error";
  } catch (const PlatformException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0x80070490u);
    EXPECT_STREQ(e.what(), "Element not found.");
  }
  // At 400 kHz: W 1A 20 periods (50 us); the write-read waits for 5000 us, then 48 periods; the
  // read stops after one byte (20 periods); the stretch holds the bus 10 ms beyond 11 periods.
  EXPECT_EQ(bus.Transcript(), (std::vector<std::string>{
                                  "t=0 W 1A  => FullTransfer 1",
                                  "t=5000 WR B6 / 2  => FullTransfer 3 : 00 03",
                                  "t=5120 R / 4  => PartialTransfer 1 : 6D",
                                  "t=5170 W FF FE 04 01  => ClockStretchTimeout 0",
                                  "t=15197 W B6  => throw 0x80070490 Element not found.",
                              }));
  EXPECT_EQ(clock.NowNanoseconds(), 15'197'500u);

  // Beyond its end the run stops.
  try {
    device->WritePartial(Bytes{0x1A});
    ADD_FAILURE() << "no replay error";
  } catch (const ReplayError& e) {
    EXPECT_STREQ(e.what(), "rec.log, line 6: the recorded run has ended, and the run sent one more transfer: W 1A");
  }
}

}  // namespace
}  // namespace pd::sim
