// Flash page operations on the scripted bus: pages addressed, data frames, readiness and the
// erase poll, read off the log.
#include "flashtool/controller/flash_pages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>

#include "tests/controller/scripted_bench.h"

namespace pd::test {
namespace {

using Lines = std::vector<std::string>;

// Byte i is seed + 7 * i, modulo 256. Since 256 * 7 is a multiple of 256, the pattern starts over
// on each 256-byte page, so the four pages hold the same bytes and a test must tell them apart by
// address. The two 128-byte halves of a page do differ, by 0x80 in every byte, so swapped chunks
// would show.
std::array<std::uint8_t, 1024> Pattern(std::uint8_t seed) {
  std::array<std::uint8_t, 1024> block;
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(seed + i * 7);
  return block;
}

// The status read goes out on the data-port prefix, which depends on the profile, so both prefixes
// are answered. 0x80 has only bit seven set, the bit PrepareFlashWrite takes for ready. What
// neither reply answers goes on to `next`.
Answer AlwaysReady(Answer next = {}) { return Reply({0xFF, 0xF7}, {{0x80}}, Reply({0x00, 0x00}, {{0x80}}, next)); }

// Page reads answer an erased page; other transfers go to `next`.
Answer ErasedPages(Answer next) {
  // `next` is captured by copy, so the returned answer can outlive the argument. A test can
  // therefore wrap bench.answer and assign the result back to bench.answer.
  return [next](const FakeTransfer& t, std::span<std::uint8_t> in) {
    // The length has to be part of the condition: the one-byte status read and the page read send
    // the same prefix bytes, and only the 256-byte buffer tells them apart.
    if (t.Kind == I2cTransferKind::WriteRead && in.size() == 256) {
      std::fill(in.begin(), in.end(), 0xFF);
      return I2cTransferStatus::FullTransfer;
    }
    // With an empty `next` the transfer simply succeeds and leaves the read buffer as it was.
    return next ? next(t, in) : I2cTransferStatus::FullTransfer;
  };
}

// Searching backwards from position 0 can only match at the start of the line, so this is a prefix
// test. Log order and repeats are kept, which lets one comparison check the number and the order
// of the matching transfers too.
std::vector<std::string> Matching(const Lines& log, const std::string& start) {
  std::vector<std::string> out;
  for (const auto& line : log) {
    if (line.rfind(start, 0) == 0) out.push_back(line);
  }
  return out;
}

TEST(ProgramBlock, OnePageIsPrepareAddressProgramTwoChunksFinish) {
  ScriptedBench bench;
  bench.run.profile = ChipProfile{{0xFF, 0xF7}, AddressForm::ThreeByte, 0};
  bench.answer = AlwaysReady();
  const auto source = Pattern(1);
  ASSERT_TRUE(ProgramBlock(*bench.device, bench.run, 4, source));
  // Each page takes 11 log lines: four for the prepare (two commands, the wait, the status read),
  // four for address, command and two chunks, and three for the finish.
  ASSERT_EQ(bench.log.size(), 4u * 11u);
  const Lines firstPage(bench.log.begin(), bench.log.begin() + 11);
  const std::string chunk0 = "W FF F7 " + Hex(std::span(source).subspan(0, 128));
  const std::string chunk1 = "W FF F7 " + Hex(std::span(source).subspan(128, 128));
  EXPECT_EQ(firstPage, (Lines{"W FF FE 04 01", "W FF FE 09 01", "wait 500", "WR FF F7 / 1", "W FF FA 00 04 00",
                              "W FF FE 16 01", chunk0, chunk1, "W FF FE 05 01", "W FF FE 09 01", "WR FF F7 / 1"}));
  // The fourth page carries the block's last 256 bytes.
  EXPECT_EQ(bench.log[4 + 33], "W FF FA 00 07 00");
  // 33 skips three pages of 11 lines, and index 7 within a page is its second chunk. That chunk
  // starts at 3 * 256 + 128 = 896 and ends with the block's last byte, 1023.
  EXPECT_EQ(bench.log[7 + 33], "W FF F7 " + Hex(std::span(source).subspan(896, 128)));
}

TEST(ProgramBlock, AddressesTheFourPagesOfTheBlock) {
  struct Case {
    std::uint16_t firstPage;
    AddressForm form;
    Lines addresses;
  };
  // After FF FA comes the offset in the page, then the page's low byte, then, in the three-byte
  // form only, its high byte. Pages 252 to 255 are the last with a high byte of 00; page 256 is
  // 0x0100 and goes out as 00 01, so the two rows sit on either side of the carry.
  const Case cases[] = {
      {0, AddressForm::TwoByte, {"W FF FA 00 00", "W FF FA 00 01", "W FF FA 00 02", "W FF FA 00 03"}},
      {224, AddressForm::TwoByte, {"W FF FA 00 E0", "W FF FA 00 E1", "W FF FA 00 E2", "W FF FA 00 E3"}},
      {252, AddressForm::ThreeByte, {"W FF FA 00 FC 00", "W FF FA 00 FD 00", "W FF FA 00 FE 00", "W FF FA 00 FF 00"}},
      {256, AddressForm::ThreeByte, {"W FF FA 00 00 01", "W FF FA 00 01 01", "W FF FA 00 02 01", "W FF FA 00 03 01"}},
  };
  for (const Case& c : cases) {
    ScriptedBench bench;
    bench.run.profile.Form = c.form;
    bench.answer = AlwaysReady();
    EXPECT_TRUE(ProgramBlock(*bench.device, bench.run, c.firstPage, Pattern(0)));
    EXPECT_EQ(Matching(bench.log, "W FF FA"), c.addresses) << c.firstPage;
  }
}

TEST(ProgramBlock, DataWritesCarryThePrefixAndExactly128Bytes) {
  // These are the two prefixes that ProfileForChip gives in its own tests. The data must follow
  // the profile and not a fixed FF F7.
  for (const std::array<std::uint8_t, 2> prefix : {std::array<std::uint8_t, 2>{0xFF, 0xF7}, std::array<std::uint8_t, 2>{0x00, 0x00}}) {
    ScriptedBench bench;
    bench.run.profile.DataPortPrefix = prefix;
    bench.answer = AlwaysReady();
    const auto source = Pattern(9);
    ASSERT_TRUE(ProgramBlock(*bench.device, bench.run, 0, source));
    std::vector<std::uint8_t> carried;
    int writes = 0;
    for (const FakeTransfer& t : bench.bus.Transfers) {
      // Address and command writes have at most five bytes, the longest being the three-byte
      // address form, so anything longer is a data chunk.
      if (t.Kind != I2cTransferKind::Write || t.Out.size() <= 5) continue;
      ++writes;
      ASSERT_EQ(t.Out.size(), 130u);
      EXPECT_EQ(t.Out[0], prefix[0]);
      EXPECT_EQ(t.Out[1], prefix[1]);
      // The two prefix bytes are dropped, so `carried` becomes the block as the controller would
      // receive it, in sending order.
      carried.insert(carried.end(), t.Out.begin() + 2, t.Out.end());
    }
    // Four pages of two chunks each, 8 * 128 = 1024 bytes.
    EXPECT_EQ(writes, 8);
    // With both end iterators given, std::equal also compares the lengths, so a missing or surplus
    // byte fails as well as a wrong one.
    EXPECT_TRUE(std::equal(carried.begin(), carried.end(), source.begin(), source.end()));
  }
}

TEST(ProgramBlock, NotReadyBeforeTheThirdPageStopsWithoutAddressingIt) {
  ScriptedBench bench;
  bench.run.profile = ChipProfile{{0xFF, 0xF7}, AddressForm::TwoByte, 0};
  // Status reads: prepare, finish of page 0; prepare, finish of page 1; prepare of page 2.
  bench.answer = Reply({0xFF, 0xF7}, {{0x80}, {0x80}, {0x80}, {0x80}, {0x00}});
  // Page 40 is 0x28. The fifth status read belongs to page 0x2A, and its 0x00 lacks bit seven, so
  // only 0x28 and 0x29 may be addressed and programmed.
  EXPECT_FALSE(ProgramBlock(*bench.device, bench.run, 40, Pattern(3)));
  EXPECT_EQ(Matching(bench.log, "W FF FA"), (Lines{"W FF FA 00 28", "W FF FA 00 29"}));
  EXPECT_EQ(Matching(bench.log, "W FF FE 16"), (Lines{"W FF FE 16 01", "W FF FE 16 01"}));
  // The log must end with the prepare of the third page. A page that never became ready gets no
  // finish, and the fourth page is not tried either.
  const Lines tail(bench.log.end() - 4, bench.log.end());
  EXPECT_EQ(tail, (Lines{"W FF FE 04 01", "W FF FE 09 01", "wait 500", "WR FF F7 / 1"}));
}

// Data after an address, a command or a first chunk that did not arrive would land where the
// controller's address last pointed: the rest of that page is not sent, its finish is, and the
// next page is programmed as usual.
TEST(ProgramBlock, TransferThatDidNotGoThroughEndsThatPageOnly) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> failing;  // leading bytes of the failing transfer (page 1's)
    I2cTransferStatus status;
    Lines page1;  // page 1's transfers between its prepare and its finish
  };
  // Page 1 of the block is bytes 256 to 511, sent as two chunks from 256 and 384. For this seed
  // they begin with 0x05 and 0x85, which is enough to tell one chunk from the other by its first
  // data byte.
  const auto source = Pattern(5);
  const std::string chunk0 = "W FF F7 " + Hex(std::span(source).subspan(256, 128));
  const std::string chunk1 = "W FF F7 " + Hex(std::span(source).subspan(384, 128));
  const Case cases[] = {
      {"address", {0xFF, 0xFA, 0x00, 0x05}, I2cTransferStatus::SlaveAddressNotAcknowledged, {"W FF FA 00 05"}},
      {"command", {0xFF, 0xFE, 0x16, 0x01}, I2cTransferStatus::ClockStretchTimeout, {"W FF FA 00 05", "W FF FE 16 01"}},
      {"first chunk", {0xFF, 0xF7, source[256]}, I2cTransferStatus::PartialTransfer,
       {"W FF FA 00 05", "W FF FE 16 01", chunk0}},
      {"second chunk", {0xFF, 0xF7, source[384]}, I2cTransferStatus::UnknownError,
       {"W FF FA 00 05", "W FF FE 16 01", chunk0, chunk1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBench bench;
    bench.run.profile = ChipProfile{{0xFF, 0xF7}, AddressForm::TwoByte, 0};
    // The failing bytes are not unique to page 1: the program command and the chunks look the same
    // on all pages. `inPage1` keeps page 0 from triggering the failure and `fired` limits it to
    // one transfer, so pages 2 and 3 get through.
    int fired = 0;
    bool inPage1 = false;
    bench.answer = AlwaysReady([&](const FakeTransfer& t, std::span<std::uint8_t>) {
      // The flag is set before the match is tested because in the "address" case this very
      // transfer is the one that must fail.
      if (t.Out == std::vector<std::uint8_t>{0xFF, 0xFA, 0x00, 0x05}) inPage1 = true;
      // The length is compared first, since std::equal would otherwise read past the end of a
      // transfer shorter than the failing bytes.
      const bool hit = t.Out.size() >= c.failing.size() && std::equal(c.failing.begin(), c.failing.end(), t.Out.begin());
      // The counter comes last in the condition, so it advances only for a match within page 1 and
      // a match on page 0 does not use up the failure.
      if (inPage1 && hit && fired++ == 0) return c.status;
      return I2cTransferStatus::FullTransfer;
    });
    EXPECT_FALSE(ProgramBlock(*bench.device, bench.run, 4, source));
    // A full run has 44 lines, and page 1 lacks whatever follows its failing transfer. With the
    // address failing, three of its four transfers are missing, which leaves 41; with the second
    // chunk failing, nothing is missing and the log has all 44.
    ASSERT_EQ(bench.log.size(), 4u * 11u - (4 - c.page1.size()));
    // Page 1: prepare (4 lines), its transfers, finish (3 lines).
    const Lines page1(bench.log.begin() + 11 + 4, bench.log.begin() + 11 + 4 + static_cast<std::ptrdiff_t>(c.page1.size()));
    EXPECT_EQ(page1, c.page1);
    const Lines finish(bench.log.begin() + 11 + 4 + static_cast<std::ptrdiff_t>(c.page1.size()),
                       bench.log.begin() + 11 + 7 + static_cast<std::ptrdiff_t>(c.page1.size()));
    EXPECT_EQ(finish, (Lines{"W FF FE 05 01", "W FF FE 09 01", "WR FF F7 / 1"}));
    // All four addresses must be there in order: the failure makes the result false but does not
    // end the loop over the pages.
    EXPECT_EQ(Matching(bench.log, "W FF FA"), (Lines{"W FF FA 00 04", "W FF FA 00 05", "W FF FA 00 06", "W FF FA 00 07"}));
  }
}

TEST(EraseChip, PollsBusyBackToBackUntilBitFourClears) {
  ScriptedBench bench;
  bench.run.profile.DataPortPrefix = {0xFF, 0xF7};
  // The answers are nested by what they match. Page reads get FF first, then reads of FF FF get
  // the busy values in turn, and the status reads get 0x80. Three values with bit four set and one
  // without it call for exactly four polls.
  bench.answer = ErasedPages(Reply({0xFF, 0xFF}, {{0x10}, {0x10}, {0x10}, {0x00}}, AlwaysReady()));
  EXPECT_TRUE(EraseChip(*bench.device, bench.run));
  // The four polls stand next to each other without a wait. The finish comes before page 0 is read
  // back, and the profile's form is left at its start value, so that address has only two bytes
  // after FF FA.
  EXPECT_EQ(bench.log, (Lines{"W FF FE 04 01", "W FF FE 09 01", "wait 500", "WR FF F7 / 1", "W FF FE 07 01",
                              "WR FF FF / 1", "WR FF FF / 1", "WR FF FF / 1", "WR FF FF / 1", "W FF FE 05 01",
                              "W FF FE 09 01", "WR FF F7 / 1", "W FF FA 00 00", "W FF FE 13 01", "wait 500",
                              "WR FF F7 / 256"}));
}

// After the finish, page 0 (the signature field's) is read back: the erase counts only when that
// read delivered all 256 bytes and every one is FF. A transfer of the check that fails ends it.
TEST(EraseChip, TrueOnlyWhenPageZeroReadsBackErased) {
  struct Case {
    const char* name;
    std::function<I2cTransferStatus(const FakeTransfer&, std::span<std::uint8_t>)> page;  // the check's transfers
    bool erased;
    Lines tail;  // the log from the check's address on
  };
  const Lines whole{"W FF FA 00 00 00", "W FF FE 13 01", "wait 500", "WR FF F7 / 256"};
  // Everything reads FF except offset 0x40, where WriteSignature puts the signature. 0x4B is 'K',
  // the first byte of the signature used below, so a single byte that is not FF must be enough to
  // fail the erase.
  auto fill = [](std::uint8_t at40) {
    return [at40](const FakeTransfer&, std::span<std::uint8_t> in) {
      // The same answer is also called for writes, whose read buffer does not have 256 bytes, so
      // index 0x40 may be touched only for the page read.
      if (in.size() == 256) {
        std::fill(in.begin(), in.end(), 0xFF);
        in[0x40] = at40;
      }
      return I2cTransferStatus::FullTransfer;
    };
  };
  // The buffer is filled with FF even when the transfer reports a failure. The contents alone
  // would pass as erased, so a false result can only come from the status.
  auto failing = [](std::vector<std::uint8_t> out, I2cTransferStatus status) {
    return [out, status](const FakeTransfer& t, std::span<std::uint8_t> in) {
      std::fill(in.begin(), in.end(), 0xFF);
      return t.Out == out ? status : I2cTransferStatus::FullTransfer;
    };
  };
  const Case cases[] = {
      {"all FF", fill(0xFF), true, whole},
      {"the old signature still there", fill(0x4B), false, whole},
      {"page read not acknowledged", failing({0xFF, 0xF7}, I2cTransferStatus::SlaveAddressNotAcknowledged), false, whole},
      {"page read partial", failing({0xFF, 0xF7}, I2cTransferStatus::PartialTransfer), false, whole},
      {"page read command timed out", failing({0xFF, 0xFE, 0x13, 0x01}, I2cTransferStatus::ClockStretchTimeout), false,
       {"W FF FA 00 00 00", "W FF FE 13 01"}},
      {"address not acknowledged", failing({0xFF, 0xFA, 0x00, 0x00, 0x00}, I2cTransferStatus::UnknownError), false,
       {"W FF FA 00 00 00"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedBench bench;
    bench.run.profile = ChipProfile{{0xFF, 0xF7}, AddressForm::ThreeByte, 0};
    bool finished = false;
    // The answer works in two stages. Until the finish begins, status reads are ready and the busy
    // read succeeds; from the 05 01 command on, the case's own answer takes over the transfers of
    // the check.
    bench.answer = [&](const FakeTransfer& t, std::span<std::uint8_t> in) {
      if (t.Out == std::vector<std::uint8_t>{0xFF, 0xFE, 0x05, 0x01}) finished = true;
      if (t.Out == std::vector<std::uint8_t>{0xFF, 0xFF}) return I2cTransferStatus::FullTransfer;  // idle at once
      // The status read of the finish has two bytes out and one in, so it falls through and still
      // gets 0x80. The page read also sends two bytes and is picked out by its 256-byte buffer.
      // The finish's own commands reach the case's answer too, but no case lists them as failing.
      if (finished && (t.Out.size() != 2 || in.size() == 256)) return c.page(t, in);
      if (t.Kind == I2cTransferKind::WriteRead) in[0] = 0x80;
      return I2cTransferStatus::FullTransfer;
    };
    EXPECT_EQ(EraseChip(*bench.device, bench.run), c.erased);
    // The erase itself sends no address, so the first one in the log belongs to the check of page
    // 0.
    const auto address = std::find_if(bench.log.begin(), bench.log.end(), [](const std::string& l) { return l.rfind("W FF FA", 0) == 0; });
    ASSERT_NE(address, bench.log.end());
    // Comparing up to the end of the log also shows that nothing is sent after a failed transfer:
    // no page read after a failed command, no command after a failed address.
    EXPECT_EQ(Lines(address, bench.log.end()), c.tail);
  }
}

TEST(EraseChip, NotReadySendsOnlyThePrepare) {
  ScriptedBench bench;
  // 0x40 has bit six set but not bit seven, so the status is not zero and still does not count as
  // ready. The erase command 07 01 must then stay out of the log.
  bench.answer = Reply({0x00, 0x00}, {{0x40}});
  EXPECT_FALSE(EraseChip(*bench.device, bench.run));
  EXPECT_EQ(bench.log, (Lines{"W FF FE 04 01", "W FF FE 09 01", "wait 500", "WR 00 00 / 1"}));
}

TEST(EraseChip, BusyReadThatDeliversNothingKeepsTheLastValue) {
  ScriptedBench bench;
  int busyReads = 0;
  // Busy once, then two reads that deliver nothing (still busy), then idle.
  bench.answer = AlwaysReady([&](const FakeTransfer& t, std::span<std::uint8_t> in) {
    if (t.Out != std::vector<std::uint8_t>{0xFF, 0xFF}) return I2cTransferStatus::FullTransfer;
    ++busyReads;
    // These reads leave `in` untouched and report a failure. If the poll took them as zero, it
    // would see an idle chip at the second read and stop there.
    if (busyReads == 2 || busyReads == 3) return I2cTransferStatus::SlaveAddressNotAcknowledged;
    in[0] = busyReads == 1 ? 0x10 : 0x00;
    return I2cTransferStatus::FullTransfer;
  });
  // The wrapper is added last so that the check of page 0 finds FF; without it the erase would not
  // count, however the poll went.
  bench.answer = ErasedPages(bench.answer);
  EXPECT_TRUE(EraseChip(*bench.device, bench.run));
  // One busy read, two that deliver nothing and one idle read. The count is what shows that the
  // failed reads kept the value 0x10.
  EXPECT_EQ(busyReads, 4);
}

TEST(EraseChip, GivesUpAtTheDeadlineWithoutFinishing) {
  ScriptedBench bench;
  // The polls have no wait between them, so only the time charged for each transfer moves the
  // clock towards the deadline. At 250 microseconds each, five seconds take about 20,000 reads.
  bench.transferUs = 250;
  std::int64_t eraseStartUs = -1;
  // The single busy value is given again once it is used up, so bit four never clears. The inner
  // answer sees the other transfers and notes the time of the erase command.
  bench.answer = Reply({0xFF, 0xFF}, {{0x10}}, AlwaysReady([&](const FakeTransfer& t, std::span<std::uint8_t>) {
    if (t.Out == std::vector<std::uint8_t>{0xFF, 0xFE, 0x07, 0x01}) eraseStartUs = bench.clock.nowUs;
    return I2cTransferStatus::FullTransfer;
  }));
  EXPECT_FALSE(EraseChip(*bench.device, bench.run));
  // From the erase command on nothing but busy reads, back to back, for five seconds.
  const Lines polls = Matching(bench.log, "WR FF FF");
  const auto erase = std::find(bench.log.begin(), bench.log.end(), "W FF FE 07 01");
  ASSERT_NE(erase, bench.log.end());
  // The number of lines after the erase command equals the number of busy reads, so no finish and
  // no check of page 0 can be among them.
  EXPECT_EQ(static_cast<std::size_t>(bench.log.end() - erase - 1), polls.size());
  const std::int64_t pollingUs = bench.clock.nowUs - eraseStartUs;
  // Whole milliseconds can end the wait up to one millisecond early, hence 4,999,000; the upper
  // bound leaves two milliseconds for rounding and the last transfer.
  EXPECT_GE(pollingUs, 4'999'000);  // the process clock counts whole milliseconds
  EXPECT_LE(pollingUs, 5'002'000);
}

TEST(ReadBlock, AddressReadCommandWaitAndPageRead) {
  ScriptedBench bench;
  // A shift of 1 moves the page's high byte one bit to the left, so page 0x0104 goes out as 04 02
  // and not as 04 01.
  bench.run.profile = ChipProfile{{0x00, 0x00}, AddressForm::ThreeByte, 1};
  std::uint8_t fill = 0;
  bench.answer = [&](const FakeTransfer& t, std::span<std::uint8_t> in) {
    // Each page read is filled with the next number, 1 to 4, so the result shows which read went
    // to which quarter of the buffer.
    if (t.Kind == I2cTransferKind::WriteRead) std::fill(in.begin(), in.end(), ++fill);
    return I2cTransferStatus::FullTransfer;
  };
  std::array<std::uint8_t, 1024> read{};
  ReadBlock(*bench.device, bench.run, 0x0104, read);
  EXPECT_EQ(bench.log, (Lines{"W FF FA 00 04 02", "W FF FE 13 01", "wait 500", "WR 00 00 / 256",
                              "W FF FA 00 05 02", "W FF FE 13 01", "wait 500", "WR 00 00 / 256",
                              "W FF FA 00 06 02", "W FF FE 13 01", "wait 500", "WR 00 00 / 256",
                              "W FF FA 00 07 02", "W FF FE 13 01", "wait 500", "WR 00 00 / 256"}));
  // Index 255 must hold 1, index 256 must hold 2 and index 1023 must hold 4: the pages lie one
  // after the other without gap or overlap.
  for (std::size_t i = 0; i < read.size(); ++i) ASSERT_EQ(read[i], i / 256 + 1) << i;
}

TEST(VerifyBlock, ReportsEveryDifferingByteOnOneLine) {
  ScriptedBench bench;
  FirmwareBuffer firmware;
  // Four blocks of 1024 bytes. Block 3 is bytes 3072 to 4095, which are pages 12 to 15, or 0C to
  // 0F in the addresses.
  firmware.Bytes.resize(4 * 1024);
  for (std::size_t i = 0; i < firmware.Bytes.size(); ++i) firmware.Bytes[i] = static_cast<std::uint8_t>(i * 13);
  std::vector<std::uint8_t> flash = firmware.Bytes;
  // One changed bit at the first byte of block 3, and every bit changed at offset 28 (3072 + 28 =
  // 3100). Inverting a byte always gives a different one, whatever the firmware holds there.
  flash[3072] ^= 0x01;
  flash[3100] = 0xFF ^ flash[3100];
  std::size_t page = 0;
  bench.answer = [&](const FakeTransfer& t, std::span<std::uint8_t> in) {
    // The fake flash remembers the page from the last address write. In the two-byte form the
    // write has four bytes and the page is the last of them; the page read then copies from page *
    // 256.
    if (t.Out.size() == 4 && t.Out[1] == 0xFA) page = t.Out[3];
    if (t.Kind == I2cTransferKind::WriteRead) std::copy_n(flash.begin() + page * 256, 256, in.begin());
    return I2cTransferStatus::FullTransfer;
  };
  EXPECT_FALSE(VerifyBlock(*bench.device, bench.run, 3, firmware));
  // Each report gives the block, the offset in the block and the offset in the whole image. No
  // line break separates them, and the first difference does not end the comparison.
  EXPECT_EQ(bench.console.out, "Verify fail at 3 K 0 Byte,Bin address 3072Verify fail at 3 K 28 Byte,Bin address 3100");
  EXPECT_EQ(Matching(bench.log, "W FF FA"), (Lines{"W FF FA 00 0C", "W FF FA 00 0D", "W FF FA 00 0E", "W FF FA 00 0F"}));

  bench.console.out.clear();
  // Block 2 ends at byte 3071, directly before the first changed byte, so it must pass and print
  // nothing.
  EXPECT_TRUE(VerifyBlock(*bench.device, bench.run, 2, firmware));
  EXPECT_EQ(bench.console.out, "");
}

TEST(WriteSignature, ThreeByteFormAtPageZeroOffset40) {
  ScriptedBench bench;
  bench.run.profile = ChipProfile{{0xFF, 0xF7}, AddressForm::ThreeByte, 0};
  bench.answer = AlwaysReady();
  const std::array<std::uint8_t, 16> signature{'K', 'V', 'O', '4', '4', '7', '0', '-', 'P', 'D', 0x00, 0x04, '0', '.', '0', '4'};
  EXPECT_EQ(WriteSignature(*bench.device, bench.run, signature), SignatureWrite::Written);
  // The offset 40 comes first in the address, before the page's two zero bytes. The 16 signature
  // bytes go out behind the prefix in one write of 18 bytes, not padded to a 128-byte chunk.
  EXPECT_EQ(bench.log, (Lines{"W FF FE 04 01", "W FF FE 09 01", "wait 500", "WR FF F7 / 1", "W FF FA 40 00 00",
                              "W FF FE 16 01", "W FF F7 4B 56 4F 34 34 37 30 2D 50 44 00 04 30 2E 30 34",
                              "W FF FE 05 01", "W FF FE 09 01", "WR FF F7 / 1"}));
}

TEST(WriteSignature, NotReadyWritesNothing) {
  ScriptedBench bench;
  bench.run.profile = ChipProfile{{0x00, 0x00}, AddressForm::TwoByte, 0};
  // 0x7F sets every bit except seven, so no other bit may pass for ready. The result must be
  // NotReady, which tells this case from a signature that was sent and failed to arrive.
  bench.answer = Reply({0x00, 0x00}, {{0x7F}});
  std::array<std::uint8_t, 16> signature{};
  EXPECT_EQ(WriteSignature(*bench.device, bench.run, signature), SignatureWrite::NotReady);
  EXPECT_EQ(bench.log, (Lines{"W FF FE 04 01", "W FF FE 09 01", "wait 500", "WR 00 00 / 1"}));
}

TEST(WriteSignature, TransferThatDidNotGoThroughIsNotAWrittenSignature) {
  struct Case {
    std::vector<std::uint8_t> failing;
    I2cTransferStatus status;
    Lines afterPrepare;
  };
  const std::string data = "W 00 00 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F";
  // The last case matches the prefix and the signature's first two bytes, 00 01. Four bytes are
  // needed because the status read sends 00 00 as well and must not be hit. In every case the
  // finish still follows the failed transfer.
  const Case cases[] = {
      {{0xFF, 0xFA, 0x40, 0x00}, I2cTransferStatus::SlaveAddressNotAcknowledged,
       {"W FF FA 40 00", "W FF FE 05 01", "W FF FE 09 01", "WR 00 00 / 1"}},
      {{0xFF, 0xFE, 0x16, 0x01}, I2cTransferStatus::ClockStretchTimeout,
       {"W FF FA 40 00", "W FF FE 16 01", "W FF FE 05 01", "W FF FE 09 01", "WR 00 00 / 1"}},
      {{0x00, 0x00, 0x00, 0x01}, I2cTransferStatus::PartialTransfer,
       {"W FF FA 40 00", "W FF FE 16 01", data, "W FF FE 05 01", "W FF FE 09 01", "WR 00 00 / 1"}},
  };
  for (const Case& c : cases) {
    ScriptedBench bench;
    bench.answer = Reply({0x00, 0x00}, {{0x80}}, [&](const FakeTransfer& t, std::span<std::uint8_t>) {
      const bool hit = t.Out.size() >= c.failing.size() && std::equal(c.failing.begin(), c.failing.end(), t.Out.begin());
      return hit ? c.status : I2cTransferStatus::FullTransfer;
    });
    std::array<std::uint8_t, 16> signature;
    std::iota(signature.begin(), signature.end(), std::uint8_t{0});
    EXPECT_EQ(WriteSignature(*bench.device, bench.run, signature), SignatureWrite::NotDelivered);
    // The first four lines are the prepare, which is the same in all cases.
    const Lines afterPrepare(bench.log.begin() + 4, bench.log.end());
    EXPECT_EQ(afterPrepare, c.afterPrepare) << StatusName(c.status);
  }
}

}  // namespace
}  // namespace pd::test
