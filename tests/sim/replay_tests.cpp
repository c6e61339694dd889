// A device of the simulated bus answering from a recorded run.
#include <gtest/gtest.h>

#include <string>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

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
  EXPECT_EQ(ParseRecording("t=0 W 1A  => FullTransfer 1\nt=0 W 1A  => FullTransfer 1\n", "bus.log").EndLine, 3);
  // A recording cut in its last line (a full disk, a file-size limit) ends before that line,
  // whether or not what stands there would read as a transfer.
  for (const char* cut : {"t=0 W 1A  => Full", "t=0 W 1A  => FullTransfer 1", "t=0 WR B6 / 2  => FullTransfer 3 : 0"}) {
    const Recording r = ParseRecording(std::string("t=0 W 1A  => FullTransfer 1\n") + cut, "rec.log");
    EXPECT_EQ(r.Steps.size(), 1u) << cut;
    EXPECT_EQ(r.EndLine, 2) << cut;
  }
  try {
    ParseRecording("t=0 W 1A  => FullTransfer 1\nt=0 W 1A  => FullTransfer 9\n", "rec.log");
    ADD_FAILURE() << "accepted";
  } catch (const RecordingError& e) {
    EXPECT_EQ(e.line(), 2);
  }
}

// The run line gives the recorded connection; a failed opening after it is the run's outcome.
TEST(Recording, TheRunLineAndAFailedOpeningAreRead) {
  const Recording r = ParseRecording(
      "\n# run: KVOZEROvu \"two\\nlines\" 1 V | controller: SIM\\I2C1 | address: 0x41 | speed: 100 kHz\n"
      "t=3 FromId  => throw 0x80070005 Access is denied.\n"
      "# run: KVOZEROvu 0x40 1 V | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n",
      "rec.log");
  ASSERT_TRUE(r.Run);
  EXPECT_EQ(r.RunLine, 2);
  EXPECT_EQ(r.Run->CommandLine, (std::vector<std::string>{"KVOZEROvu", "two\nlines", "1", "V"}));
  EXPECT_EQ(r.Run->SlaveAddress, 0x41u);
  EXPECT_EQ(r.Run->SpeedKHz, 100u);
  ASSERT_TRUE(r.FailedOpening);
  EXPECT_TRUE(r.FailedOpening->Threw);
  EXPECT_EQ(r.FailedOpening->Message, "Access is denied.");
  EXPECT_TRUE(r.Steps.empty());
  EXPECT_EQ(r.EndLine, 4);

  const Recording none = ParseRecording("t=0 W 1A  => FullTransfer 1\n", "bus.log");
  EXPECT_FALSE(none.Run);
  EXPECT_FALSE(none.FailedOpening);
  // The first run's line must say what it opened; an opening line only follows the run line.
  for (const auto& [text, line] : {std::pair{"# run: KVOZEROvu 0x40 1 V\nt=0 W 1A  => FullTransfer 1\n", 1},
                                   std::pair{"t=0 W 1A  => FullTransfer 1\nt=0 FromId  => no device\n", 2}}) {
    try {
      ParseRecording(text, "rec.log");
      ADD_FAILURE() << "accepted: " << text;
    } catch (const RecordingError& e) {
      EXPECT_EQ(e.line(), line) << e.what();
    }
  }
}

// A run that opens its device otherwise than the recorded run stops before any transfer, naming
// both; a recorded failed opening fails the same way again.
TEST(Replay, TheOpeningMustBeTheRecordedOne) {
  const Recording recorded = ParseRecording(
      "# run: KVOZEROvu 0x40 1 V | controller: \\\\?\\ACPI#1 | address: 0x40 | speed: 400 kHz\n"
      "t=0 W 1A  => FullTransfer 1\n",
      "rec.log");
  struct Case {
    std::uint32_t address;
    I2cBusSpeed speed;
    const char* message;  // empty: it opens
  };
  const Case cases[] = {
      {0x40, I2cBusSpeed::FastMode, ""},
      {0x41, I2cBusSpeed::FastMode,
       "rec.log, line 1: the recorded run opened slave address 0x40 at 400 kHz, this run opens 0x41 at 400 kHz"},
      {0x40, I2cBusSpeed::StandardMode,
       "rec.log, line 1: the recorded run opened slave address 0x40 at 400 kHz, this run opens 0x40 at 100 kHz"},
      {0x41, I2cBusSpeed::StandardMode,
       "rec.log, line 1: the recorded run opened slave address 0x40 at 400 kHz, this run opens 0x41 at 100 kHz"},
  };
  for (const Case& c : cases) {
    I2cConnectionSettings settings;
    settings.SlaveAddress = c.address;
    settings.BusSpeed = c.speed;
    if (!*c.message) {
      EXPECT_TRUE(ReplayOpening(recorded, settings));
      continue;
    }
    try {
      ReplayOpening(recorded, settings);
      ADD_FAILURE() << "opened at " << c.address;
    } catch (const ReplayError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  // A transcript without a run line opens anywhere.
  I2cConnectionSettings other;
  other.SlaveAddress = 0x22;
  EXPECT_TRUE(ReplayOpening(ParseRecording("t=0 W 1A  => FullTransfer 1\n", "bus.log"), other));

  const std::string run = "# run: KVOZEROvu 0x40 1 V | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n";
  I2cConnectionSettings settings;
  settings.SlaveAddress = 0x40;
  settings.BusSpeed = I2cBusSpeed::FastMode;
  EXPECT_FALSE(ReplayOpening(ParseRecording(run + "t=0 FromId  => no device\n", "rec.log"), settings));
  try {
    ReplayOpening(ParseRecording(run + "t=0 FromId  => throw 0x80070005 Access is denied.\n", "rec.log"), settings);
    ADD_FAILURE() << "opened";
  } catch (const PlatformException& e) {
    EXPECT_EQ(static_cast<std::uint32_t>(e.code()), 0x80070005u);
    EXPECT_STREQ(e.what(), "Access is denied.");
  }
}

#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
// A recording of many short transfers costs no more than about twice its size: its text, and
// little beside it.
TEST(Recording, AKeptRecordingCostsAboutItsSize) {
  std::string text = "# run: KVOZEROvu 0x40 1 W | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n";
  while (text.size() < (8u << 20)) text += "t=" + std::to_string(text.size()) + " R / 1  => FullTransfer 1 : 5A\n";
  const std::size_t size = text.size();
  auto held = [] {
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
  };
  const std::size_t before = held();  // the text counts here
  const Recording r = ParseRecording(std::move(text), "rec.log");
  const std::size_t after = held();
  ASSERT_GT(r.Steps.size(), 150'000u);
  EXPECT_EQ(r.Steps[r.Steps.size() - 1].Transfer.In, (Bytes{0x5A}));
  EXPECT_LE(after, before + size) << "the recording of " << size << " bytes holds " << (after - before + size) << " bytes";
}
#endif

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
