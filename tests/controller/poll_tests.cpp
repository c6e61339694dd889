// The register poll on the scripted bus: what it gives back, and what a read that delivers
// nothing leaves as the value.
#include "flashtool/controller/poll.h"

#include <gtest/gtest.h>

#include <array>

#include "tests/controller/scripted_bench.h"

namespace pd::test {
namespace {

using Lines = std::vector<std::string>;

constexpr std::array<std::uint8_t, 1> kRegister{0x1E};

bool IsZero(std::uint8_t v) { return v == 0; }

TEST(PollRegister, GivesBackWhetherMetTheLastValueAndTheReads) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> replies;
    int limit;
    PollResult expected;
  };
  // The third case never reaches zero. Its second value, 0x05, is given again for reads three and
  // four, and the limit then ends the poll with that value and Met false.
  const Case cases[] = {
      {{{0x00}}, 6, {true, 0x00, 1}},
      {{{0x07}, {0x03}, {0x00}}, 6, {true, 0x00, 3}},
      {{{0x07}, {0x05}}, 4, {false, 0x05, 4}},  // the last reply again once used up
  };
  for (const Case& c : cases) {
    ScriptedBench bench;
    bench.answer = Reply({0x1E}, c.replies);
    // The last argument gets the number of reads done so far and says whether to go on. It is
    // asked only after a read, so a limit of 4 allows four reads and not five.
    const PollResult r = PollRegister(*bench.device, frames::kHandOverRead, kRegister, EmptyRead::ReadsZero, IsZero,
                                      [&](int reads) { return reads < c.limit; });
    EXPECT_EQ(r.Met, c.expected.Met);
    EXPECT_EQ(r.Last, c.expected.Last);
    EXPECT_EQ(r.Reads, c.expected.Reads);
    // The transfers must be exactly the counted reads, with nothing else on the bus.
    EXPECT_EQ(bench.Transfers(), Lines(static_cast<std::size_t>(c.expected.Reads), "WR 1E / 1"));
  }
}

TEST(PollRegister, ReadThatDeliversNothingReadsZeroOrKeepsTheLastValue) {
  for (EmptyRead empty : {EmptyRead::ReadsZero, EmptyRead::KeepsLast}) {
    ScriptedBench bench;
    int reads = 0;
    // 0x07, then reads that deliver nothing.
    bench.answer = [&](const FakeTransfer&, std::span<std::uint8_t> in) {
      // From the second read on, the transfer fails and `in` is not written, so what the poll sees
      // depends only on the EmptyRead choice.
      if (++reads > 1) return I2cTransferStatus::SlaveAddressNotAcknowledged;
      in[0] = 0x07;
      return I2cTransferStatus::FullTransfer;
    };
    const PollResult r = PollRegister(*bench.device, frames::kHandOverRead, kRegister, empty, IsZero, [](int n) { return n < 3; });
    // With ReadsZero the second read counts as 0x00 and meets the condition at once. With
    // KeepsLast the 0x07 stays, and the poll runs until the third read, where n < 3 no longer
    // holds.
    if (empty == EmptyRead::ReadsZero) {
      EXPECT_TRUE(r.Met);
      EXPECT_EQ(r.Last, 0x00);
      EXPECT_EQ(r.Reads, 2);
    } else {
      EXPECT_FALSE(r.Met);
      EXPECT_EQ(r.Last, 0x07);
      EXPECT_EQ(r.Reads, 3);
    }
  }
}

}  // namespace
}  // namespace pd::test
