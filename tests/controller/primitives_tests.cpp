// The command primitives on the scripted bus: bytes, order and delays of each, read off the log.
#include "flashtool/controller/primitives.h"

#include <gtest/gtest.h>

#include "tests/controller/scripted_bench.h"

namespace pd::test {
namespace {

using Lines = std::vector<std::string>;

TEST(ExitTcpcMode, DummyByteLeadsTheFirstWriteAndFiveMillisecondsFollow) {
  struct Case {
    std::uint8_t dummy;
    Lines expected;
  };
  const Case cases[] = {
      {0xFF, {"W FF FE 5A A5", "W FE 5A A5", "sleep 5"}},
      {0x00, {"W 00 FE 5A A5", "W FE 5A A5", "sleep 5"}},
  };
  for (const Case& c : cases) {
    ScriptedBench bench;
    bench.run.settings.DummyByte = c.dummy;
    ExitTcpcMode(*bench.device, bench.run);
    EXPECT_EQ(bench.log, c.expected) << int(c.dummy);
    // Five milliseconds of sleep plus the time of two transfers: there is no further delay,
    // neither between the writes nor after the sleep.
    EXPECT_EQ(bench.clock.nowUs, 5000 + 2 * bench.transferUs);
  }
}

TEST(ProfileForChip, DecodesPrefixFormAndShift) {
  struct Case {
    ChipId id;
    bool recognised;
    std::array<std::uint8_t, 2> prefix;
    AddressForm form;
    std::uint8_t shift;
  };
  const auto T = AddressForm::ThreeByte;
  const auto W = AddressForm::TwoByte;
  // The last byte can decide whether a chip is recognised: 0C is refused for 3C 14 but accepted
  // for 3C 15. For 6D 27 the third byte chooses the rest: 00 gives the prefix FF F7, 05 gives the
  // three-byte form with shift 1, and 80 or 85 give the same as 04 or 05, so the top bit changes
  // nothing in these rows.
  const Case cases[] = {
      {{0x3C, 0x14, 0x00, 0x0C}, false, {}, W, 0},
      {{0x3C, 0x14, 0x00, 0x08}, true, {0xFF, 0xF7}, T, 0},
      {{0x3C, 0x14, 0x00, 0x04}, true, {0xFF, 0xF7}, T, 0},
      {{0x3C, 0x15, 0x07, 0x0C}, true, {0xFF, 0xF7}, T, 0},
      {{0x6D, 0x27, 0x00, 0x00}, true, {0xFF, 0xF7}, W, 0},
      {{0x6D, 0x27, 0x01, 0x00}, true, {0x00, 0x00}, W, 0},
      {{0x6D, 0x27, 0x04, 0x00}, true, {0x00, 0x00}, W, 0},
      {{0x6D, 0x27, 0x05, 0x00}, true, {0x00, 0x00}, T, 1},
      {{0x6D, 0x27, 0x80, 0x00}, true, {0x00, 0x00}, W, 0},
      {{0x6D, 0x27, 0x85, 0x00}, true, {0x00, 0x00}, T, 1},
      {{0x6D, 0x42, 0x00, 0x0C}, false, {}, W, 0},
      {{0x6D, 0x41, 0x09, 0x08}, true, {0xFF, 0xF7}, T, 0},
      {{0x6D, 0x44, 0x00, 0x00}, true, {0xFF, 0xF7}, T, 0},
      {{0x6D, 0x45, 0x00, 0x0C}, true, {0x00, 0x00}, W, 0},
      {{0x6D, 0x33, 0x07, 0x00}, true, {0x00, 0x00}, T, 1},
      {{0x13, 0x14, 0x00, 0x00}, false, {}, W, 0},
      {{0x00, 0x00, 0x00, 0x00}, false, {}, W, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.id));
    const auto profile = ProfileForChip(c.id);
    ASSERT_EQ(profile.has_value(), c.recognised);
    // An unrecognised chip has no profile, so the remaining columns of its row are only
    // placeholders and are not compared.
    if (!profile) continue;
    EXPECT_EQ(profile->DataPortPrefix, c.prefix);
    EXPECT_EQ(profile->Form, c.form);
    EXPECT_EQ(profile->PageHighShift, c.shift);
  }
}

TEST(ReadChipId, ReadsFourBytesAndKeepsTheProfileOfAnEarlierChipWhenNotRecognised) {
  ScriptedBench bench;
  // The second reply is an id that is not recognised. It must still replace the caller's id, while
  // the profile from the first reply stays in the run.
  bench.answer = Reply({0xFF, 0xC0}, {{0x3C, 0x14, 0x00, 0x08}, {0x13, 0x14, 0x00, 0x00}});
  ChipId id{};
  EXPECT_TRUE(ReadChipId(*bench.device, bench.run, id));
  EXPECT_EQ(id, (ChipId{0x3C, 0x14, 0x00, 0x08}));
  EXPECT_FALSE(ReadChipId(*bench.device, bench.run, id));
  EXPECT_EQ(id, (ChipId{0x13, 0x14, 0x00, 0x00}));
  EXPECT_EQ(bench.log, (Lines{"WR FF C0 / 4", "WR FF C0 / 4"}));
  EXPECT_EQ(bench.run.profile.DataPortPrefix, (std::array<std::uint8_t, 2>{0xFF, 0xF7}));
  EXPECT_EQ(bench.run.profile.Form, AddressForm::ThreeByte);
}

TEST(ReadChipId, ReadThatDeliversNothingIsZerosAndNotRecognised) {
  ScriptedBench bench;
  bench.answer = [](const FakeTransfer&, std::span<std::uint8_t>) { return I2cTransferStatus::SlaveAddressNotAcknowledged; };
  // The id starts out as one that would be recognised. If a failed read left the old bytes in
  // place, ReadChipId would accept a chip that never answered.
  ChipId id{0x6D, 0x27, 0x00, 0x00};
  EXPECT_FALSE(ReadChipId(*bench.device, bench.run, id));
  EXPECT_EQ(id, (ChipId{0, 0, 0, 0}));
  EXPECT_EQ(bench.run.profile.DataPortPrefix, (std::array<std::uint8_t, 2>{0x00, 0x00}));
  EXPECT_EQ(bench.run.profile.Form, AddressForm::TwoByte);
}

TEST(SetFlashAddress, SendsThePageInTheProfilesForm) {
  struct Case {
    AddressForm form;
    std::uint8_t shift;
    std::uint16_t page;
    std::uint8_t offset;
    std::string expected;
  };
  // The shift applies to the page's high byte alone: 0x0123 with shift 1 goes out as 23 02. The
  // result is cut to one byte, so for 0x81E3 the shifted value 0x102 becomes 02. The two-byte form
  // drops the high byte, and 0x0123 is sent as page 23.
  const Case cases[] = {
      {AddressForm::ThreeByte, 0, 0x0123, 0x00, "W FF FA 00 23 01"},
      {AddressForm::ThreeByte, 1, 0x0123, 0x00, "W FF FA 00 23 02"},
      {AddressForm::TwoByte, 0, 0x0123, 0x00, "W FF FA 00 23"},
      {AddressForm::ThreeByte, 0, 0x0000, 0x40, "W FF FA 40 00 00"},
      {AddressForm::ThreeByte, 1, 0x81E3, 0x00, "W FF FA 00 E3 02"},
      {AddressForm::TwoByte, 1, 0x00FF, 0x10, "W FF FA 10 FF"},
  };
  for (const Case& c : cases) {
    ScriptedBench bench;
    bench.run.profile.Form = c.form;
    bench.run.profile.PageHighShift = c.shift;
    SetFlashAddress(*bench.device, bench.run, c.page, c.offset);
    EXPECT_EQ(bench.log, Lines{c.expected}) << c.expected;
  }
}

TEST(Primitives, FlashModeCommandAndVersionFrames) {
  ScriptedBench bench;
  bench.answer = Reply({0xB6}, {{0x00, 0x04}});
  EnterFlashMode(*bench.device, bench.run);
  IssueFlashCommand(*bench.device, bench.run, FlashCommand::ChipErase);
  IssueFlashCommand(*bench.device, bench.run, FlashCommand::PageRead);
  IssueFlashCommand(*bench.device, bench.run, FlashCommand::PageProgram);
  LeaveFlashMode(*bench.device, bench.run);
  // The start value EE EE occurs in no reply, so the 00 04 checked below must have come from the
  // read.
  std::array<std::uint8_t, 2> version{0xEE, 0xEE};
  ReadFirmwareVersion(*bench.device, bench.run, version);
  // A delay of zero is still passed on and leaves its own line in the log.
  DelayMicroseconds(bench.run, 0);
  EXPECT_EQ(bench.log, (Lines{"W FF F8 A5 5A", "W FF FE 07 01", "W FF FE 13 01", "W FF FE 16 01", "W FF F8 00 00",
                              "WR B6 / 2", "wait 0"}));
  EXPECT_EQ(version, (std::array<std::uint8_t, 2>{0x00, 0x04}));
}

TEST(PrepareFlashWrite, ReadyOnlyWithBitSevenOfTheStatus) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> status;  // empty: the read delivers nothing
    bool ready;
  };
  // 0x7F has every bit but seven and is not ready; 0xC3 has bit seven among others and is. The
  // empty list lets the read fall through to the fallback answer.
  const Case cases[] = {{{{0x7F}}, false}, {{{0x80}}, true}, {{{0xC3}}, true}, {{}, false}};
  for (const Case& c : cases) {
    ScriptedBench bench;
    bench.run.profile.DataPortPrefix = {0xFF, 0xF7};
    // Writes succeed here and reads do not, so in the empty case only the missing status can make
    // the result false.
    bench.answer = Reply({0xFF, 0xF7}, c.status, [](const FakeTransfer& t, std::span<std::uint8_t>) {
      return t.Kind == I2cTransferKind::Write ? I2cTransferStatus::FullTransfer : I2cTransferStatus::PartialTransfer;
    });
    EXPECT_EQ(PrepareFlashWrite(*bench.device, bench.run), c.ready);
    EXPECT_EQ(bench.log, (Lines{"W FF FE 04 01", "W FF FE 09 01", "wait 500", "WR FF F7 / 1"}));
  }
}

TEST(FinishFlashWrite, DisableLatchAndStatusReadWithoutDelay) {
  ScriptedBench bench;  // start profile: prefix 00 00
  FinishFlashWrite(*bench.device, bench.run);
  // Unlike the prepare, which waits 500 before the same status read, the finish reads it directly
  // after the second command.
  EXPECT_EQ(bench.log, (Lines{"W FF FE 05 01", "W FF FE 09 01", "WR 00 00 / 1"}));
}

TEST(ResetController, SetsBitFourOfTheControlByteWithoutRedriver) {
  ScriptedBench bench;
  // 0x21 with bit four added is 0x31. The bits already set must survive, which is why the control
  // byte is read before it is written.
  bench.answer = Reply({0xFF, 0xD3}, {{0x21}});
  bench.run.redriver.Saved = true;  // ReDriverSet off: nothing more whatever was saved
  ResetController(*bench.device, bench.run);
  EXPECT_EQ(bench.log, (Lines{"WR FF D3 / 1", "W FF D3 31", "W FF D1 01"}));
}

TEST(ResetController, ControlReadThatDeliversNothingCountsAsZero) {
  ScriptedBench bench;
  bench.answer = [](const FakeTransfer&, std::span<std::uint8_t>) { return I2cTransferStatus::ClockStretchTimeout; };
  ResetController(*bench.device, bench.run);
  // Zero with bit four added is 0x10. A failed read does not stop the reset; both writes still go
  // out.
  EXPECT_EQ(bench.log, (Lines{"WR FF D3 / 1", "W FF D3 10", "W FF D1 01"}));
}

// Runs a reset with the setting on and parameters saved, the two conditions for the wait and the
// write-back. `readyReads` are the values of register 1A in turn, the last one repeating;
// `sleeps100`, if given, receives the number of 100 ms sleeps.
Lines ResetWithRedriver(std::vector<std::vector<std::uint8_t>> readyReads, int* sleeps100 = nullptr) {
  ScriptedBench bench;
  bench.run.settings.ReDriverSet = true;
  bench.run.redriver = RedriverParameters{{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, true};
  bench.answer = Reply({0x1A}, std::move(readyReads), Reply({0xFF, 0xD3}, {{0x00}}));
  ResetController(*bench.device, bench.run);
  if (sleeps100) *sleeps100 = static_cast<int>(std::count(bench.log.begin(), bench.log.end(), "sleep 100"));
  return bench.log;
}

TEST(ResetController, WithRedriverWaitsForTheFirmwareThenWritesTheParametersBack) {
  const Lines log = ResetWithRedriver({{0x00}, {0x12}, {0x5A}});
  // Neither 0x00 nor 0x12 ends the wait, so any nonzero value is not enough; 0x5A does. The sleep
  // of 100 follows a read that was not ready, so there is none between the third read and the
  // write-back.
  EXPECT_EQ(log, (Lines{"WR FF D3 / 1", "W FF D3 10", "W FF D1 01", "sleep 200", "WR 1A / 1", "sleep 100", "WR 1A / 1",
                        "sleep 100", "WR 1A / 1", "W A0 11 22 33 44 55 66"}));
}

TEST(ResetController, WithRedriverGivesUpAfterFiftyReadsAndStillWritesBack) {
  int sleeps100 = 0;
  const Lines log = ResetWithRedriver({{0x00}}, &sleeps100);
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(std::count(log.begin(), log.end(), "WR 1A / 1"), 50);
  // As many sleeps as reads: the last unsuccessful read is followed by a sleep too, before the
  // poll gives up.
  EXPECT_EQ(sleeps100, 50);
  EXPECT_EQ(log[3], "sleep 200");
  EXPECT_EQ(log.back(), "W A0 11 22 33 44 55 66");
  // Three reset transfers, the first sleep, 50 reads, 50 sleeps and the write-back make 105 lines.
  EXPECT_EQ(log.size(), 3u + 1u + 50u + 50u + 1u);
}

TEST(ResetController, WithRedriverButNothingSavedLeavesTheParametersAlone) {
  ScriptedBench bench;
  bench.run.settings.ReDriverSet = true;
  ResetController(*bench.device, bench.run);
  // With nothing to write back, the wait for the firmware is left out as well: no sleep of 200 and
  // no read of 1A.
  EXPECT_EQ(bench.log, (Lines{"WR FF D3 / 1", "W FF D3 10", "W FF D1 01"}));
}

TEST(AddressableBlocks, WhatEachAddressFormReaches) {
  // A block is four pages of 256 bytes. One page byte reaches 256 pages, or 64 blocks; two bytes
  // reach 65536 pages, or 16384 blocks. A shift of 1 pushes the top bit of the high byte out,
  // which halves the range to 8192.
  EXPECT_EQ(AddressableBlocks(ChipProfile{{0, 0}, AddressForm::TwoByte, 0}), 64);
  EXPECT_EQ(AddressableBlocks(ChipProfile{{0, 0}, AddressForm::ThreeByte, 0}), 16384);
  EXPECT_EQ(AddressableBlocks(ChipProfile{{0, 0}, AddressForm::ThreeByte, 1}), 8192);
}

}  // namespace
}  // namespace pd::test
