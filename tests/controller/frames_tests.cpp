// The table of frames: what each transfer the tool sends is taken for, a clean update's every
// transfer found in the table, and bytes that do not fit their frame never sent.
#include "flashtool/controller/frames.h"

#include <gtest/gtest.h>

#include "tests/controller/scripted_bench.h"
#include "tests/support/sim_update.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(Frames, EachTransferIsTakenForItsFrame) {
  const std::array<std::uint8_t, 2> ffF7{0xFF, 0xF7};
  const std::array<std::uint8_t, 2> none{0x00, 0x00};
  // A chunk is the two prefix bytes plus 128 of data, a signature the prefix plus 16. Both begin
  // alike, so only the length can tell which frame is meant.
  Bytes chunk(130, 0x11), signature(18, 0x22);
  chunk[0] = signature[0] = 0xFF;
  chunk[1] = signature[1] = 0xF7;
  struct Case {
    FrameKind kind;
    Bytes out;
    std::size_t read;
    std::array<std::uint8_t, 2> prefix;
    std::string_view frame;  // empty: none
  };
  using K = FrameKind;
  // Several rows differ in a single property. FF F7 read for one byte is the status, for 256 bytes
  // a page read, and no frame at all when the prefix is 00 00. FF F8 is known only with its two
  // fixed values, and B6 only with a read of two bytes.
  const Case cases[] = {
      {K::Write, {0xFF, 0xFE, 0x5A, 0xA5}, 0, ffF7, "TCPC exit with the dummy byte"},
      {K::Write, {0x00, 0xFE, 0x5A, 0xA5}, 0, ffF7, "TCPC exit with the dummy byte"},
      {K::Write, {0xFE, 0x5A, 0xA5}, 0, ffF7, "TCPC exit"},
      {K::WriteRead, {0xFF, 0xC0}, 4, ffF7, "chip id"},
      {K::Write, {0xFF, 0xF8, 0xA5, 0x5A}, 0, ffF7, "flash mode enter"},
      {K::Write, {0xFF, 0xF8, 0x00, 0x00}, 0, ffF7, "flash mode leave"},
      {K::Write, {0xFF, 0xF8, 0x12, 0x34}, 0, ffF7, ""},
      {K::Write, {0xFF, 0xFA, 0x00, 0x23, 0x01}, 0, ffF7, "flash address, 3-byte form"},
      {K::Write, {0xFF, 0xFA, 0x40, 0x00}, 0, ffF7, "flash address, 2-byte form"},
      {K::Write, {0xFF, 0xFE, 0x07, 0x01}, 0, ffF7, "flash command"},
      {K::WriteRead, {0xFF, 0xFF}, 1, ffF7, "busy status"},
      {K::WriteRead, {0xFF, 0xF7}, 1, ffF7, "data-port status"},
      {K::WriteRead, {0x00, 0x00}, 1, none, "data-port status"},
      {K::WriteRead, {0xFF, 0xF7}, 1, none, ""},
      {K::WriteRead, {0xFF, 0xF7}, 256, ffF7, "data-port page read"},
      {K::Write, chunk, 0, ffF7, "data-port chunk write"},
      {K::Write, signature, 0, ffF7, "data-port signature write"},
      {K::WriteRead, {0xFF, 0xD3}, 1, ffF7, "reset control read"},
      {K::Write, {0xFF, 0xD3, 0x10}, 0, ffF7, "reset control write"},
      {K::Write, {0xFF, 0xD1, 0x01}, 0, ffF7, "reset release"},
      {K::WriteRead, {0xB6}, 2, ffF7, "firmware version"},
      {K::WriteRead, {0xB6}, 3, ffF7, ""},
      {K::WriteRead, {0xA0}, 6, ffF7, "redriver parameters read"},
      {K::Write, {0xA0, 1, 2, 3, 4, 5, 6}, 0, ffF7, "redriver parameters write"},
      {K::Write, {0x1E, 0x01}, 0, ffF7, "hand-over request"},
      {K::WriteRead, {0x1E}, 1, ffF7, "hand-over status"},
      {K::WriteRead, {0x1A}, 1, ffF7, "firmware ready"},
      {K::Write, {0x12, 0x34}, 0, ffF7, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.out) + " / " + std::to_string(c.read));
    const Frame* frame = FrameOf(c.kind, c.out, c.read, c.prefix);
    // A missing frame is turned into an empty name, so one comparison covers both the known
    // transfers and those that must match nothing.
    EXPECT_EQ(frame ? frame->Name : std::string_view(), c.frame);
  }
}

TEST(Frames, EveryTransferOfACleanUpdateIsAFrameOfTheTable) {
  SimUpdate u;
  // ResetController waits for the firmware and writes the redriver parameters back only with this
  // setting on, so it brings more of the table's frames into the run.
  u.run.settings.ReDriverSet = true;
  ASSERT_EQ(u.Run(), std::nullopt);
  std::size_t transfers = 0;
  for (const std::string& line : u.bus.Transcript()) {
    const TranscriptTransfer t = TransferOf(line);
    EXPECT_NE(FrameOf(t.Kind, t.Out, t.ReadCount, {0xFF, 0xF7}), nullptr) << line;
    ++transfers;
  }
  // The loop would pass on an empty transcript; the lower bound makes sure that a whole update was
  // really looked at.
  EXPECT_GT(transfers, 3000u);
}

TEST(Frames, BytesThatDoNotFitTheirFrameAreNeverSent) {
  ScriptedBench bench;
  // A flash command has four bytes, FF FE, the code and 01; the last one is left out here.
  const std::uint8_t shortCommand[] = {0xFF, 0xFE, 0x07};
  EXPECT_THROW(Send(*bench.device, frames::kFlashCommand, {}, shortCommand), std::logic_error);
  std::uint8_t in[2];
  const std::uint8_t version[] = {0xB6};
  // The firmware-ready frame is a one-byte read of register 1A. Here both the register and the
  // length of the read are wrong for it.
  EXPECT_THROW(Send(*bench.device, frames::kFirmwareReady, {}, version, in), std::logic_error);
  // The check has to come before the transfer: a throw after sending would leave a line in the
  // log.
  EXPECT_TRUE(bench.log.empty());
  // The manual frames take any bytes.
  Send(*bench.device, frames::kManualWriteRead, {}, version, in);
  // The same bytes that were refused above go through unchanged, and this is the only transfer of
  // the whole test.
  EXPECT_EQ(bench.log, std::vector<std::string>{"WR B6 / 2"});
}

}  // namespace
}  // namespace pd::test
