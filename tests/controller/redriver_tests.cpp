// Saving the redriver parameters and asking the running firmware for the hand-over.
#include "flashtool/controller/redriver.h"

#include <gtest/gtest.h>

#include "tests/controller/scripted_bench.h"

namespace pd::test {
namespace {

using Lines = std::vector<std::string>;

TEST(SaveRedriverParameters, FirstByteZeroStoresAndPrintsWithoutHandOver) {
  ScriptedBench bench;
  bench.answer = Reply({0xA0}, {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}});
  SaveRedriverParameters(*bench.device, bench.run);
  EXPECT_EQ(bench.console.out, " Redriver Parameter=0x0 0x11 0x22 0x33 0x44 0x55 \n");
  EXPECT_EQ(bench.log, Lines{"WR A0 / 6"});
  EXPECT_EQ(bench.run.redriver.Bytes, (std::array<std::uint8_t, 6>{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}));
  EXPECT_TRUE(bench.run.redriver.Saved);
}

TEST(SaveRedriverParameters, HandOverPollsUntilRegister1EReadsZeroAtMostSixTimes) {
  struct Case {
    std::vector<std::vector<std::uint8_t>> handOver;
    int reads;
  };
  const Case cases[] = {
      {{{0x01}, {0x01}, {0x00}}, 3},
      {{{0x00}}, 1},
      {{{0x01}}, 6},
  };
  for (const Case& c : cases) {
    ScriptedBench bench;
    bench.answer = Reply({0xA0}, {{0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}, Reply({0x1E}, c.handOver));
    SaveRedriverParameters(*bench.device, bench.run);
    Lines expected{"WR A0 / 6", "W 1E 01"};
    expected.insert(expected.end(), static_cast<std::size_t>(c.reads), "WR 1E / 1");
    EXPECT_EQ(bench.log, expected) << c.reads;
    EXPECT_EQ(bench.console.out, " Redriver Parameter=0x1 0x2 0x3 0x4 0x5 0x6 \n");
  }
}

TEST(SaveRedriverParameters, ReadThatDeliversNothingStoresZerosAndAsksNoHandOver) {
  ScriptedBench bench;
  bench.run.redriver.Bytes = {9, 9, 9, 9, 9, 9};
  bench.answer = [](const FakeTransfer&, std::span<std::uint8_t>) { return I2cTransferStatus::SlaveAddressNotAcknowledged; };
  SaveRedriverParameters(*bench.device, bench.run);
  EXPECT_EQ(bench.log, Lines{"WR A0 / 6"});
  EXPECT_EQ(bench.run.redriver.Bytes, (std::array<std::uint8_t, 6>{}));
  EXPECT_EQ(bench.console.out, " Redriver Parameter=0x0 0x0 0x0 0x0 0x0 0x0 \n");
}

}  // namespace
}  // namespace pd::test
