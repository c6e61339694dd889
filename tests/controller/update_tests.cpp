// The full update against the virtual PD controller: the wire sequence, the console text, the
// flash it leaves, the verdict file, and what every fault does to them.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "flashtool/controller/operations.h"
#include "flashtool/controller/primitives.h"
#include "tests/controller/scripted_bench.h"
#include "tests/support/sim_update.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

using Ops = std::vector<std::string>;
const std::string kMark = "\xDB";
const std::string kSignature = "4B 56 4F 34 34 37 30 2D 50 44 00 04 30 2E 30 34";
// The package's image (57,653 bytes) padded to whole 1 KB blocks: 57 blocks, 58,368 bytes, what
// the update writes; the flash beyond stays FF.
constexpr int kPackageBlocks = 57;
constexpr std::size_t kPackageFlashed = kPackageBlocks * 1024;

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// The mask keeps the value to two digits, which with the terminator fill the three-byte buffer
// exactly. The largest update, 64 blocks, has pages 00 to FF, so no page number is cut.
std::string TwoDigits(unsigned v) {
  char b[3];
  std::snprintf(b, sizeof b, "%02X", v & 0xFF);
  return b;
}

// The transfers of a clean update of `blocks` blocks on a chip with prefix FF F7 and the 2-byte
// address form, with `busyPolls` busy reads during the erase.
Ops CleanUpdateOps(const std::vector<std::uint8_t>& image, int blocks, std::size_t busyPolls) {
  std::vector<std::uint8_t> padded = image;
  padded.resize(static_cast<std::size_t>(blocks) * 1024, 0xFF);
  for (int i = 0x40; i < 0x50; ++i) padded[i] = 0xFF;
  const Ops prepare{"W FF FE 04 01", "W FF FE 09 01", "WR FF F7 / 1"};
  const Ops finish{"W FF FE 05 01", "W FF FE 09 01", "WR FF F7 / 1"};
  Ops ops{"W FF FE 5A A5", "W FE 5A A5", "WR FF C0 / 4", "W FF F8 A5 5A"};
  ops.insert(ops.end(), prepare.begin(), prepare.end());
  ops.push_back("W FF FE 07 01");
  ops.insert(ops.end(), busyPolls, "WR FF FF / 1");
  ops.insert(ops.end(), finish.begin(), finish.end());
  // The erase seen in the flash: page 0, which holds the signature field, read back.
  ops.insert(ops.end(), {"W FF FA 00 00", "W FF FE 13 01", "WR FF F7 / 256"});
  for (int page = 0; page < blocks * 4; ++page) {
    ops.insert(ops.end(), prepare.begin(), prepare.end());
    ops.push_back("W FF FA 00 " + TwoDigits(page));
    ops.push_back("W FF FE 16 01");
    ops.push_back("W FF F7 " + Hex(std::span(padded).subspan(page * 256, 128)));
    ops.push_back("W FF F7 " + Hex(std::span(padded).subspan(page * 256 + 128, 128)));
    ops.insert(ops.end(), finish.begin(), finish.end());
  }
  for (int page = 0; page < blocks * 4; ++page) {
    ops.push_back("W FF FA 00 " + TwoDigits(page));
    ops.push_back("W FF FE 13 01");
    ops.push_back("WR FF F7 / 256");
  }
  ops.insert(ops.end(), prepare.begin(), prepare.end());
  ops.push_back("W FF FA 40 00");
  ops.push_back("W FF FE 16 01");
  ops.push_back("W FF F7 " + kSignature);
  ops.insert(ops.end(), finish.begin(), finish.end());
  ops.insert(ops.end(), {"W FF F8 00 00", "WR FF D3 / 1", "W FF D3 10", "W FF D1 01"});
  return ops;
}

// Time is cut to whole milliseconds and then scaled in float, because the printed digits depend on
// both steps. For example 1,999,999 ns becomes 1 ms and prints as 0.001000. Doing this in double
// could change the last decimals of longer times.
std::string UsedTime(std::uint64_t ns) {
  const float seconds = static_cast<float>(static_cast<std::int64_t>(ns / 1'000'000)) * 0.001f;
  return Format("Used Time= %f s\n", static_cast<double>(seconds));
}

std::size_t Count(const Ops& ops, const std::string& op) { return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op)); }

bool AnyStartsWith(const Ops& ops, const std::string& start) {
  return std::any_of(ops.begin(), ops.end(), [&](const std::string& op) { return op.rfind(start, 0) == 0; });
}

TEST(UpdateFlash, PackageImageOnTheModel) {
  SimUpdate u;
  ASSERT_EQ(u.run.firmware.PaddedLength(), kPackageFlashed);
  EXPECT_EQ(u.Run(), std::nullopt);

  const Ops ops = u.Ops();
  const std::size_t polls = Count(ops, "WR FF FF / 1");
  ASSERT_GE(polls, 1u);
  EXPECT_EQ(ops, CleanUpdateOps(u.image, kPackageBlocks, polls));

  EXPECT_EQ(u.console.err, "Start Flash\n");
  const std::string out = "Chip ID: 6D 27 0 0\nStart Erase All!\nErase All OK!\nProgramming:" + Repeat(kMark, 28) +
                          "\nVerify     :" + Repeat(kMark, 28) +
                          "\nProgramming signature!!\nStart Reset!\nComplete!!\n" + UsedTime(u.clock.NowNanoseconds());
  EXPECT_EQ(u.console.out, out);
  EXPECT_EQ(u.console.both, "Start Flash\n" + out);
  EXPECT_EQ(u.Verdict(), "PASS\r\n");

  std::vector<std::uint8_t> flash = u.pd->Flash();
  ASSERT_EQ(flash.size(), 65'536u);
  EXPECT_TRUE(std::all_of(flash.begin() + kPackageFlashed, flash.end(), [](std::uint8_t b) { return b == 0xFF; }));
  flash.resize(kPackageFlashed);
  EXPECT_EQ(flash, u.ExpectedFlash());

  // The restarted firmware answers with the new version once it is up.
  u.clock.SleepMilliseconds(300);
  std::array<std::uint8_t, 2> version{};
  ReadFirmwareVersion(*u.device, u.run, version);
  EXPECT_EQ(version, (std::array<std::uint8_t, 2>{0x00, 0x04}));
}

// Bus time of every transfer at 400 kHz (2.5 us a clock period: start, 9 per byte with the
// address byte, repeated start, stop) plus the delays the sequence asks for: nothing else may
// take time.
TEST(UpdateFlash, UsedTimeIsTheBusTimeOfItsTransfersPlusItsDelays) {
  SimUpdate u;
  EXPECT_EQ(u.Run(), std::nullopt);
  std::uint64_t periods = 0;
  std::uint64_t delaysNs = 5'000'000;  // after the TCPC exit
  for (const std::string& line : u.bus.Transcript()) {
    const TranscriptTransfer t = TransferOf(line);
    // Worked example: "W FF FE 04 01" sends four bytes, so it takes 1 + 9 * 5 + 1 = 47 periods, or
    // 117.5 us. "WR FF F7 / 1" takes 28 for its write part, 19 for its read part and 1 for the
    // stop, 48 in all.
    periods += 1 + 9 * (1 + t.Out.size());                                                   // start, address, bytes out
    if (t.Kind == I2cTransferKind::WriteRead) periods += 1 + 9 * (1 + t.ReadCount);  // repeated start, address, bytes in
    periods += 1;                                                                            // stop
  }
  const Ops ops = u.Ops();
  // 500 us before each write-enable status read and each page read.
  for (std::size_t i = 1; i < ops.size(); ++i) {
    // The same status read also closes each finish sequence, where there is no delay. Only the
    // write two transfers back tells them apart, 04 for prepare and 05 for finish, so looking at
    // the read alone would count about twice the delay.
    if (ops[i] == "WR FF F7 / 1" && ops[i - 1] == "W FF FE 09 01" && i >= 2 && ops[i - 2] == "W FF FE 04 01") delaysNs += 500'000;
    if (ops[i] == "WR FF F7 / 256") delaysNs += 500'000;
  }
  // The sum stays in integer nanoseconds and is compared exactly, so a single extra clock period
  // or an unlisted delay fails the test.
  const std::uint64_t expectedNs = periods * 2'500 + delaysNs;
  EXPECT_EQ(u.clock.NowNanoseconds(), expectedNs);
  EXPECT_NE(u.console.out.find(UsedTime(expectedNs)), std::string::npos) << u.console.out;
}

TEST(UpdateFlash, BlockCountsAndTheLimitOfTheTwoByteForm) {
  struct Case {
    std::size_t length;
    std::string verdict;
    int marks;  // -1: refused before flash mode
  };
  const Case cases[] = {
      {1024, "PASS\r\n", 0},
      {1025, "PASS\r\n", 1},
      {64 * 1024, "PASS\r\n", 32},
      {64 * 1024 + 1, "FAIL\r\n", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    SimUpdate u(sim::DefaultDeviceConfig(), PackageLikeImage(c.length));
    EXPECT_EQ(u.Run(), std::nullopt);
    EXPECT_EQ(u.Verdict(), c.verdict);
    const Ops ops = u.Ops();
    if (c.marks < 0) {
      EXPECT_EQ(u.console.out, "Chip ID: 6D 27 0 0\nBin file too large for this chip: 65 K, flash address range 64 K,EXIT!\n");
      EXPECT_EQ(ops, (Ops{"W FF FE 5A A5", "W FE 5A A5", "WR FF C0 / 4"}));
      EXPECT_EQ(u.pd->ChipErases(), 0u);
      continue;
    }
    EXPECT_NE(u.console.out.find("Programming:" + Repeat(kMark, c.marks) + "\nVerify     :" + Repeat(kMark, c.marks) + "\n"),
              std::string::npos);
    const std::size_t pages = (c.length + 1023) / 1024 * 4;
    EXPECT_EQ(Count(ops, "W FF FE 13 01"), pages + 1);  // page 0 once more after the erase
    EXPECT_EQ(Count(ops, "W FF FE 16 01"), pages + 1);
  }
}

TEST(UpdateFlash, CheckPDDecidesOnTheGxChipOnly) {
  struct Case {
    std::array<std::uint8_t, 4> id;
    bool checkPD;
    bool refused;
  };
  const Case cases[] = {
      {{0x6D, 0x27, 0x06, 0x00}, true, true},
      {{0x6D, 0x27, 0x06, 0x00}, false, false},
      {{0x6D, 0x27, 0x05, 0x00}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Hex(c.id) + (c.checkPD ? " CheckPD" : ""));
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    config.ChipId = c.id;
    SimUpdate u(config);
    u.run.settings.CheckPD = c.checkPD;
    u.dir.WriteFile("LogResult.txt", "PASS\r\n");
    EXPECT_EQ(u.Run(), std::nullopt);
    const Ops ops = u.Ops();
    if (c.refused) {
      EXPECT_EQ(u.console.out, "Chip ID: 6D 27 6 0\nCan not use PD flash in Gx,exit!!\n");
      EXPECT_EQ(ops, (Ops{"W FF FE 5A A5", "W FE 5A A5", "WR FF C0 / 4"}));
      EXPECT_EQ(u.dir.ReadFile("LogResult.txt"), "PASS\r\n");  // the earlier run's, untouched
      EXPECT_TRUE(u.pd->TcpcExited());
      EXPECT_EQ(u.pd->Resets(), 0u);
      continue;
    }
    // Prefix 00 00, 3-byte form with the page's high byte shifted by one.
    EXPECT_EQ(u.Verdict(), "PASS\r\n");
    EXPECT_EQ(Count(ops, "W FF FA 00 E3 00"), 2u);
    EXPECT_EQ(Count(ops, "W FF FA 40 00 00"), 1u);
    EXPECT_EQ(Count(ops, "W 00 00 " + kSignature), 1u);
    std::vector<std::uint8_t> flash = u.pd->Flash();
    flash.resize(kPackageFlashed);
    EXPECT_EQ(flash, u.ExpectedFlash());
  }
}

// One fault of the controller or the bus, and what the update must make of it.
struct FaultRow {
  const char* name;
  std::function<void(sim::DeviceConfig&)> setup;
  bool checkPD = false;
  std::string verdict;              // "<none>": no verdict file
  bool flashModeEntered = true;     // else the run stops before FF F8 A5 5A
  bool leftAndReset = true;         // leave and reset are the last transfers
  std::vector<std::string> console;  // pieces of standard output, in order
  int verifyFailures = -1;            // verify messages in all; -1: not counted
};

// Counts pieces that run together without line breaks, as the verify messages do. The search
// resumes one character after each hit, so overlapping hits would count separately; the message
// text used here cannot overlap itself.
std::size_t Occurrences(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

TEST(UpdateFlash, FaultTable) {
  const std::vector<std::uint8_t> image = PackageLikeImage();
  // Stuck bits read as 0, so they spoil a byte only where the image has a 1. Using the image byte
  // itself as the mask clears all its ones, and that changes the byte only if it is not already
  // zero.
  ASSERT_NE(image[10245], 0x00);
  const std::uint8_t stuckMask = image[10245];
  std::string notProgrammed;  // pages 42 and 43 stay erased, pages 40 and 41 are right
  int notProgrammedCount = 0;
  for (int j = 512; j < 1024; ++j) {
    // A byte that is FF in the image matches erased flash and causes no message, so it is left out
    // of the expected text. The first possible message is at j = 512, Bin address 10752. The
    // messages carry no line break and are simply joined.
    if (image[10240 + j] == 0xFF) continue;
    notProgrammed += Format("Verify fail at 10 K %d Byte,Bin address %d", j, 10240 + j);
    ++notProgrammedCount;
  }
  using sim::Fault;
  using sim::FaultKind;
  using sim::FaultWhen;
  // NotReadyAt counts write-enable attempts from 1. The first belongs to the erase and the next
  // 228 to the pages, so 1 + 40 + 3 is the third page of block 10, since blocks 0 to 9 use 40. 1 +
  // 228 + 1 is the signature. A page that fails ends its block but not the update: later blocks
  // are still programmed, and verification finds the gap.
  const std::vector<FaultRow> rows = {
      {"not ready at erase", [](auto& c) { c.Faults.push_back(Fault::NotReadyAt(1)); }, false, "FAIL\r\n", true, true,
       {"Start Erase All!\nErase Fail,EXIT!\nStart Reset!\nComplete!!\nUsed Time= "}},
      {"not ready before the third page of block 10", [](auto& c) { c.Faults.push_back(Fault::NotReadyAt(1 + 40 + 3)); },
       false, "FAIL\r\n", true, true, {"Erase All OK!\nProgramming:", "\nVerify     :", notProgrammed, "\nStart Reset!\n"},
       notProgrammedCount},
      {"stuck bits in block 10 byte 5", [&](auto& c) { c.Faults.push_back(Fault::Stuck(10245, stuckMask)); }, false,
       "FAIL\r\n", true, true,
       {"Verify     :" + Repeat(kMark, 5) + "Verify fail at 10 K 5 Byte,Bin address 10245" + Repeat(kMark, 23) +
        "\nStart Reset!\n"},
       1},
      {"erase that never ends", [](auto& c) { c.Faults.push_back(Fault::Simple(FaultKind::EraseStuck)); }, false,
       "FAIL\r\n", true, true, {"Start Erase All!\nErase Fail,EXIT!\nStart Reset!\n"}},
      {"NAK from transfer 1500 on", [](auto& c) { c.Faults.push_back(Fault::OnTransfer(FaultKind::Nack, FaultWhen::From, 1500)); },
       false, "FAIL\r\n", true, true, {"Verify     :Verify fail at "}},
      {"platform failure mid-programming",
       [](auto& c) { c.Faults.push_back(Fault::OnTransfer(FaultKind::Throw, FaultWhen::At, 1500)); }, false, "FAIL\r\n",
       true, false, {"Erase All OK!\nProgramming:"}},
      {"CheckPD refusal of id2 6", [](auto& c) { c.ChipId = {0x6D, 0x27, 0x06, 0x00}; }, true, "<none>", false, false,
       {"Chip ID: 6D 27 6 0\nCan not use PD flash in Gx,exit!!\n"}},
      {"unrecognised chip", [](auto& c) { c.ChipId = {0x6D, 0x42, 0x00, 0x0C}; }, false, "FAIL\r\n", false, false,
       {"Chip ID: 6D 42 0 C\nChip ID not supported,EXIT!\n"}},
      {"signature not ready", [](auto& c) { c.Faults.push_back(Fault::NotReadyAt(1 + 228 + 1)); }, false, "FAIL\r\n", true,
       true, {"\nProgramming signature!!\nProgramming signature Fail!!\nStart Reset!\nComplete!!\n"}},
  };
  for (const FaultRow& row : rows) {
    SCOPED_TRACE(row.name);
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    row.setup(config);
    SimUpdate u(config, image);
    u.run.settings.CheckPD = row.checkPD;
    const auto raised = u.Run();
    // Only an exception from the platform surfaces as an error from the run. NAKs, a controller
    // that is not ready and bad flash are handled inside the update and show in the verdict alone.
    EXPECT_EQ(raised.has_value(), std::string(row.name) == "platform failure mid-programming");
    EXPECT_EQ(u.Verdict(), row.verdict);

    // Each piece is searched for after the end of the one before it, so the order counts as well
    // as the presence. A missing piece leaves the position where it was, and the later pieces are
    // still checked.
    std::size_t at = 0;
    for (const std::string& piece : row.console) {
      const std::size_t found = u.console.out.find(piece, at);
      EXPECT_NE(found, std::string::npos) << "missing: " << piece << "\nin: " << u.console.out;
      if (found != std::string::npos) at = found + piece.size();
    }
    EXPECT_EQ(u.console.out.find("Programming signature!!\n") != std::string::npos, std::string(row.name) == "signature not ready");
    if (row.verifyFailures >= 0) {
      EXPECT_EQ(Occurrences(u.console.out, "Verify fail at "), static_cast<std::size_t>(row.verifyFailures));
    }

    // The signature reaches the flash only after every block verified.
    const Ops ops = u.Ops();
    // Page addresses have 00 as their low byte, so a 40 there can only be the signature's. This
    // also holds for the row where the signature itself is not ready, because the write-enable
    // check fails before the address is sent.
    EXPECT_FALSE(AnyStartsWith(ops, "W FF FA 40"));
    EXPECT_FALSE(std::equal(u.pd->Flash().begin() + 0x40, u.pd->Flash().begin() + 0x50, u.image.begin() + 0x40));

    EXPECT_EQ(Count(ops, "W FF F8 A5 5A"), row.flashModeEntered ? 1u : 0u);
    // After a handled fault the controller must be taken out of flash mode and reset, even if it
    // no longer acknowledges. A refused chip was never in flash mode, and a platform failure stops
    // the run at once, so neither gets these transfers.
    if (row.leftAndReset) {
      ASSERT_GE(ops.size(), 4u);
      const Ops tail(ops.end() - 4, ops.end());
      // The value written to FF D3 depends on what the read before it returned, which a bus fault
      // can change. So the third entry is compared with itself if it has the right start, and
      // otherwise with a text that no transfer matches.
      EXPECT_EQ(tail, (Ops{"W FF F8 00 00", "WR FF D3 / 1", tail[2].rfind("W FF D3 ", 0) == 0 ? tail[2] : "W FF D3 ..", "W FF D1 01"}));
    } else {
      EXPECT_EQ(Count(ops, "W FF F8 00 00"), 0u);
      EXPECT_FALSE(AnyStartsWith(ops, "W FF D1"));
    }
  }
}

// An erase command the controller did not take (here transfer 8, the FF FE 07 01 write) erases
// nothing, and its busy status reads idle at once; so does a check whose own reads fail. Either
// way the erase is not seen in the flash: nothing is programmed over the old firmware, which the
// controller still boots after the reset.
TEST(UpdateFlash, EraseNotSeenInTheFlashIsRefusedBeforeProgramming) {
  using sim::Fault;
  using sim::FaultKind;
  using sim::FaultWhen;
  struct Case {
    const char* name;
    Fault fault;
    bool erased;  // the erase itself happened (the check failed)
  };
  const Case cases[] = {
      {"nack at the erase command", Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, 8), false},
      {"partial 1 at the erase command", Fault::PartialAfter(1, FaultWhen::At, 8), false},
      {"partial 3 at the erase command", Fault::PartialAfter(3, FaultWhen::At, 8), false},
      {"stretch at the erase command", Fault::OnTransfer(FaultKind::Stretch, FaultWhen::At, 8), false},
      {"unknown at the erase command", Fault::OnTransfer(FaultKind::Unknown, FaultWhen::At, 8), false},
      {"nack at the check's page read", Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, 0), true},
      {"partial 200 at the check's page read", Fault::PartialAfter(200, FaultWhen::At, 0), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    const std::vector<std::uint8_t> before = [&] {
      std::vector<std::uint8_t> flash = config.Image;
      flash.resize(config.FlashSize, 0xFF);
      return flash;
    }();
    Fault fault = c.fault;
    if (fault.N == 0) {
      // The page read of the check: after the erase's busy polls and its finish.
      SimUpdate clean;
      clean.Run();
      const Ops ops = clean.Ops();
      const auto read = std::find(ops.begin(), ops.end(), "WR FF F7 / 256");
      ASSERT_NE(read, ops.end());
      ASSERT_EQ(*(read - 2), "W FF FA 00 00");
      fault.N = static_cast<std::uint32_t>(read - ops.begin()) + 1;
    }
    config.Faults.push_back(fault);
    SimUpdate u(config);
    EXPECT_EQ(u.Run(), std::nullopt);
    EXPECT_EQ(u.Verdict(), "FAIL\r\n");
    EXPECT_NE(u.console.out.find("Start Erase All!\nErase Fail,EXIT!\nStart Reset!\nComplete!!\nUsed Time= "),
              std::string::npos)
        << u.console.out;
    EXPECT_EQ(u.console.out.find("Erase All OK!"), std::string::npos);
    const Ops ops = u.Ops();
    EXPECT_EQ(Count(ops, "W FF FE 16 01"), 0u);
    EXPECT_EQ(Count(ops, "W FF FE 07 01"), 1u);
    EXPECT_EQ(u.pd->ChipErases(), c.erased ? 1u : 0u);
    if (!c.erased) {
      EXPECT_EQ(u.pd->Flash(), before);
      u.clock.SleepMilliseconds(300);
      std::array<std::uint8_t, 2> version{};
      ReadFirmwareVersion(*u.device, u.run, version);
      EXPECT_EQ(version, (std::array<std::uint8_t, 2>{0x00, 0x03}));
    } else {
      EXPECT_TRUE(std::all_of(u.pd->Flash().begin(), u.pd->Flash().end(), [](std::uint8_t b) { return b == 0xFF; }));
      EXPECT_TRUE(u.pd->InLoader());
    }
    const Ops tail(ops.end() - 4, ops.end());
    EXPECT_EQ(tail, (Ops{"W FF F8 00 00", "WR FF D3 / 1", "W FF D3 10", "W FF D1 01"}));
  }
}

// A signature data write cut short leaves part of the field programmed, which the controller
// would boot: the whole signature write is made once more (programming the same bytes again only
// clears the bits the first write missed). A second cut leaves FAIL.
TEST(UpdateFlash, SignatureWriteCutShortIsWrittenOnceMore) {
  std::uint32_t data = 0;
  {
    SimUpdate clean;
    clean.Run();
    const Ops ops = clean.Ops();
    data = static_cast<std::uint32_t>(std::find(ops.begin(), ops.end(), "W FF F7 " + kSignature) - ops.begin()) + 1;
  }
  for (const bool twice : {false, true}) {
    SCOPED_TRACE(twice ? "cut twice" : "cut once");
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    config.Faults.push_back(sim::Fault::PartialAfter(3, sim::FaultWhen::At, data));
    // The second write's data: after the finish, the prepare, the address and the command.
    if (twice) config.Faults.push_back(sim::Fault::PartialAfter(3, sim::FaultWhen::At, data + 9));
    SimUpdate u(config);
    EXPECT_EQ(u.Run(), std::nullopt);
    const Ops ops = u.Ops();
    ASSERT_GT(ops.size(), data + 9);
    EXPECT_EQ(ops[data + 8], "W FF F7 " + kSignature);
    EXPECT_EQ(Count(ops, "W FF FA 40 00"), 2u);
    if (!twice) {
      EXPECT_EQ(u.Verdict(), "PASS\r\n");
      EXPECT_NE(u.console.out.find("\nProgramming signature!!\nStart Reset!\n"), std::string::npos) << u.console.out;
      std::vector<std::uint8_t> flash = u.pd->Flash();
      flash.resize(kPackageFlashed);
      EXPECT_EQ(flash, u.ExpectedFlash());
    } else {
      EXPECT_EQ(u.Verdict(), "FAIL\r\n");
      EXPECT_NE(u.console.out.find("\nProgramming signature!!\nProgramming signature Fail!!\nStart Reset!\n"),
                std::string::npos)
          << u.console.out;
    }
  }
}

TEST(UpdateFlash, EraseDeadlineIsFiveSecondsOfControllerTime) {
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  config.Faults.push_back(sim::Fault::Simple(sim::FaultKind::EraseStuck));
  SimUpdate u(config);
  u.Run();
  const auto& transcript = u.bus.Transcript();
  // Both times come from the transcript's own stamps. The last poll overwrites the earlier ones,
  // so the difference is the full wait, which may be off by 1 ms either way.
  std::uint64_t eraseUs = 0, lastPollUs = 0;
  for (const std::string& line : transcript) {
    const std::string request = RequestOf(line);
    if (request == "W FF FE 07 01") eraseUs = TransferOf(line).Microseconds;
    if (request == "WR FF FF / 1") lastPollUs = TransferOf(line).Microseconds;
  }
  EXPECT_GE(lastPollUs - eraseUs, 4'999'000u);
  EXPECT_LE(lastPollUs - eraseUs, 5'001'000u);
  // After the last busy read: no finish, straight to leaving flash mode.
  const Ops ops = u.Ops();
  const auto last = std::find(ops.rbegin(), ops.rend(), "WR FF FF / 1");
  // The iterator runs backwards, so one step back from it is the transfer that followed the last
  // poll in time.
  EXPECT_EQ(*(last - 1), "W FF F8 00 00");
}

TEST(UpdateFlash, PlatformFailureEndsTheRunThroughTheEntryWithFail) {
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  config.Faults.push_back(sim::Fault::OnTransfer(sim::FaultKind::Throw, sim::FaultWhen::At, 1500));
  SimUpdate u(config);
  u.dir.WriteFile("LogResult.txt", "PASS\r\n");
  // Calls the update directly so that the exception type can be seen. The PASS written beforehand
  // must be gone afterwards, which shows that the failure path replaces the file and does not just
  // leave it.
  EXPECT_THROW(UpdateFlash(*u.device, u.run), PlatformException);
  EXPECT_EQ(u.Verdict(), "FAIL\r\n");
  const auto& transcript = u.bus.Transcript();
  // The failing transfer is itself recorded, so a length of exactly 1,500 means that nothing was
  // sent after it, not even the reset.
  ASSERT_EQ(transcript.size(), 1500u);
  EXPECT_NE(transcript.back().find("=> throw 0x8007045D"), std::string::npos) << transcript.back();
  EXPECT_EQ(u.console.out.find("Complete!!"), std::string::npos);
}

// A platform failure ends the run with the step it stopped (and the block, where there is one)
// before the platform's message, and FAIL in the verdict file; the transfer numbers are those of a
// clean run with the redriver step.
TEST(UpdateFlash, PlatformFailureNamesTheStepItEnded) {
  const std::string io = "The request could not be performed because of an I/O device error.";
  Ops clean;
  {
    SimUpdate u;
    u.run.settings.ReDriverSet = true;
    u.Run();
    clean = u.Ops();
  }
  auto nth = [&](const std::string& op, int n) {
    int seen = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
      if (clean[i] == op && ++seen == n) return static_cast<std::uint32_t>(i + 1);
    }
    ADD_FAILURE() << op << " " << n;
    return std::uint32_t{0};
  };
  const std::uint32_t verifyRead = nth("WR FF F7 / 256", 1 + 4 * 7 + 2);  // after the erase's, block 7's third page
  const struct {
    std::uint32_t at;
    std::string step;
  } cases[] = {
      {1, "saving the redriver parameters"},
      {nth("W FF FE 5A A5", 1), "leaving TCPC mode"},
      {nth("WR FF C0 / 4", 1), "reading the chip id"},
      {nth("W FF F8 A5 5A", 1), "entering flash mode"},
      {500, "erasing the flash"},
      {nth("WR FF F7 / 256", 1), "erasing the flash"},
      {nth("W FF FE 16 01", 4 * 12 + 1), "programming block 12"},
      {verifyRead, "verifying block 7"},
      {nth("W FF FA 40 00", 1), "programming the signature"},
      {nth("W FF F8 00 00", 1), "leaving flash mode"},
      {nth("W FF D1 01", 1), "resetting the controller"},
      {static_cast<std::uint32_t>(clean.size()), "resetting the controller"},  // the parameters written back
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step + " at " + std::to_string(c.at));
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    config.Faults.push_back(sim::Fault::OnTransfer(sim::FaultKind::Throw, sim::FaultWhen::At, c.at));
    SimUpdate u(config);
    u.run.settings.ReDriverSet = true;
    EXPECT_EQ(u.Run(), c.step + ": " + io);
    EXPECT_EQ(u.Verdict(), "FAIL\r\n");
    EXPECT_EQ(u.bus.Transcript().size(), c.at);
  }
}

// A verdict file the update could not replace would leave an earlier run's verdict (or none)
// standing for an update that erased the flash: such a name is refused before anything is sent,
// and left as it was.
TEST(UpdateFlash, VerdictFileThatCannotBeWrittenIsRefusedBeforeAnyTransfer) {
  struct Case {
    const char* name;
    std::function<bool(const TempDir&)> make;  // false: cannot be made here
    std::string reason;
  };
  const Case cases[] = {
      {"a folder", [](const TempDir& d) { return std::filesystem::create_directory(d / "LogResult.txt"); }, "not a regular file"},
#ifndef _WIN32
      // Opening a FIFO without a reader for writing would block the run after "Complete!!".
      {"a FIFO", [](const TempDir& d) { return ::mkfifo((d / "LogResult.txt").c_str(), 0600) == 0; }, "not a regular file"},
#endif
      {"a read-only file holding PASS",
       [](const TempDir& d) {
         // The content has to be written before the permission goes. The probe below opens in
         // append mode because a plain output stream would empty the file whenever the opening
         // succeeds.
         d.WriteFile("LogResult.txt", "PASS\r\n");
         std::filesystem::permissions(d / "LogResult.txt", std::filesystem::perms::owner_write |
                                      std::filesystem::perms::group_write | std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::remove);
         // The superuser writes it anyway (under Wine too); the process tests run as nobody.
         return !std::ofstream(d / "LogResult.txt", std::ios::app).is_open();
       },
       "Permission denied"},
      {"no file, in a folder that takes no new one",
       [](const TempDir& d) {
         // Without write permission on the folder no new name can be created in it. If the probe
         // file can be made all the same, the condition does not hold for this user; the probe is
         // removed, the permission restored and the case skipped.
         std::filesystem::permissions(d.path(), std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                                    std::filesystem::perms::others_write,
                                      std::filesystem::perm_options::remove);
         // The superuser writes there anyway (under Wine too); the process tests run as nobody.
         if (!std::ofstream(d / "probe").is_open()) return true;
         std::filesystem::remove(d / "probe");
         std::filesystem::permissions(d.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
         return false;
       },
       "Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimUpdate u;
    if (!c.make(u.dir)) continue;
    // symlink_status looks at the name itself and does not follow a link. The type is taken before
    // the run and compared after it, to show that the folder or FIFO was not replaced.
    const auto kind = std::filesystem::symlink_status(u.dir / "LogResult.txt").type();
    EXPECT_EQ(u.Run(), "Cannot write the verdict file \"LogResult.txt\": " + c.reason + "; nothing was sent to the controller");
    EXPECT_EQ(u.Ops(), Ops{});
    // Even "Start Flash" must not appear: the check comes before any output as well as before any
    // transfer.
    EXPECT_EQ(u.console.both, "");
    EXPECT_EQ(std::filesystem::symlink_status(u.dir / "LogResult.txt").type(), kind);
    if (kind == std::filesystem::file_type::regular) {
      EXPECT_EQ(u.dir.ReadFile("LogResult.txt"), "PASS\r\n");
      std::filesystem::permissions(u.dir / "LogResult.txt", std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::add);
    }
    // Gives the folder its write permission back, since entries cannot be removed from a folder
    // without it. For the other cases this changes nothing.
    std::filesystem::permissions(u.dir.path(), std::filesystem::perms::owner_write, std::filesystem::perm_options::add);
  }
}

// Passes every transfer on, and calls `after` with the bytes each one sent.
class WatchedDevice final : public I2cDevice {
 public:
  // The base class gets the inner device's ID and settings, so the update sees the same device
  // whether or not it is watched.
  WatchedDevice(I2cDevice& inner, std::function<void(std::span<const std::uint8_t>)> after)
      : I2cDevice(inner.DeviceId(), inner.ConnectionSettings()), inner_(inner), after_(std::move(after)) {}

 private:
  // The callback runs after the inner transfer has returned, so the controller has already acted
  // on the bytes. If the inner transfer throws, the callback is skipped.
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) override {
    const I2cTransferResult result = inner_.Transfer(kind, out, in);
    after_(out);
    return result;
  }
  // Held by reference and not owned, so the inner device must outlive this wrapper.
  I2cDevice& inner_;
  std::function<void(std::span<const std::uint8_t>)> after_;
};

// The verdict file was fine before the update and cannot be written at its end (here a folder took
// its name meanwhile): the run ends with the error, after the reset, instead of a silent success.
TEST(UpdateFlash, VerdictThatCannotBeWrittenAtTheEndIsAnError) {
  for (const bool pass : {true, false}) {
    SCOPED_TRACE(pass ? "PASS" : "FAIL");
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    if (!pass) config.Faults.push_back(sim::Fault::NotReadyAt(1));
    SimUpdate u(config);
    WatchedDevice watched(*u.device, [&](std::span<const std::uint8_t> out) {
      // The reset is the last transfer, so the folder appears after the check at the start has
      // passed and before the verdict is written. The name is still free then, because that check
      // creates no file.
      if (Hex(out) == "FF D1 01") std::filesystem::create_directory(u.dir / "LogResult.txt");  // the reset
    });
    try {
      UpdateFlash(watched, u.run);
      ADD_FAILURE() << "no error";
    } catch (const wexception& e) {
      EXPECT_EQ(e.message(), std::string("Cannot write the verdict ") + (pass ? "PASS" : "FAIL") +
                                 " to \"LogResult.txt\": not a regular file");
    }
    EXPECT_NE(u.console.out.find("Start Reset!\nComplete!!\nUsed Time= "), std::string::npos) << u.console.out;
    EXPECT_EQ(u.Ops().back(), "W FF D1 01");
    EXPECT_TRUE(std::filesystem::is_directory(u.dir / "LogResult.txt"));
  }
}

// The quick sample of the fault sweep (FaultSweep in fault_sweep_tests.cpp sweeps every transfer
// of a run with the redriver step, and tries a second run after each): every 331st transfer of a
// plain update and those around its signature. A PASS comes only with the whole image and its
// signature in the flash, and the signature is in the flash only when the image is. Besides, as the
// whole sweep does not: only a thrown bus error ends the update by an exception, and a bus that
// stops answering, or a power loss, before the signature's data write always leaves FAIL.
TEST(UpdateFlash, QuickFaultSweepNeverPassesWithWrongFlash) {
  std::size_t total = 0;
  std::size_t signatureData = 0;  // transfer number of the signature's data write
  {
    SimUpdate clean;
    clean.Run();
    const Ops ops = clean.Ops();
    total = ops.size();
    signatureData = static_cast<std::size_t>(std::find(ops.begin(), ops.end(), "W FF F7 " + kSignature) - ops.begin()) + 1;
    ASSERT_LT(signatureData, total);
  }
  std::vector<std::uint8_t> old = sim::DefaultDeviceConfig().Image;
  old.resize(sim::DefaultDeviceConfig().FlashSize, 0xFF);
  std::vector<std::uint32_t> points;
  for (std::size_t n = 1; n <= total; n += 331) points.push_back(static_cast<std::uint32_t>(n));
  for (std::size_t n = signatureData - 4; n <= total; ++n) points.push_back(static_cast<std::uint32_t>(n));

  using sim::Fault;
  using sim::FaultKind;
  using sim::FaultWhen;
  const std::vector<std::pair<const char*, std::function<Fault(std::uint32_t)>>> kinds = {
      {"nack from", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Nack, FaultWhen::From, n); }},
      {"nack at", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, n); }},
      {"partial at", [](std::uint32_t n) { return Fault::PartialAfter(3, FaultWhen::At, n); }},
      {"stretch at", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Stretch, FaultWhen::At, n); }},
      {"unknown at", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Unknown, FaultWhen::At, n); }},
      {"throw at", [](std::uint32_t n) { return Fault::OnTransfer(FaultKind::Throw, FaultWhen::At, n); }},
      {"power loss at", [](std::uint32_t n) { return Fault::PowerLossAt(n); }},
  };
  for (const auto& [kindName, make] : kinds) {
    const bool throws = std::string(kindName) == "throw at";
    for (std::uint32_t n : points) {
      SCOPED_TRACE(std::string(kindName) + " " + std::to_string(n));
      sim::DeviceConfig config = sim::DefaultDeviceConfig();
      config.Faults.push_back(make(n));
      SimUpdate u(config);
      u.bus.KeepTranscript(false);
      EXPECT_EQ(u.Run().has_value(), throws);
      const std::string verdict = u.Verdict();
      ASSERT_TRUE(verdict == "PASS\r\n" || verdict == "FAIL\r\n") << verdict;
      // The whole flash: the image's blocks and the FF beyond them.
      const std::vector<std::uint8_t>& flash = u.pd->Flash();
      std::vector<std::uint8_t> expected = u.ExpectedFlash();
      expected.resize(flash.size(), 0xFF);
      const bool imageRight = flash == expected;
      const bool untouched = flash == old;
      const bool boots = std::any_of(flash.begin() + 0x40, flash.begin() + 0x50, [](std::uint8_t b) { return b != 0xFF; });
      if (verdict == "PASS\r\n") {
        EXPECT_TRUE(imageRight);
      }
      if (boots) {
        EXPECT_TRUE(imageRight || untouched) << verdict << ": the controller boots a mix of two firmwares";
      }
      if (n <= signatureData && (std::string(kindName) == "nack from" || std::string(kindName) == "power loss at")) {
        EXPECT_EQ(verdict, "FAIL\r\n");
      }
    }
  }
}

TEST(UpdateFlash, RedriverParametersAreSavedFirstAndWrittenBackLast) {
  struct Case {
    const char* name;
    std::vector<sim::Fault> faults;
    std::string verdict;
    // Number of reads of 1E between the hand-over request and flash mode. Six is where the tool
    // stops waiting and carries on regardless, so a missing hand-over alone still ends in PASS.
    std::size_t handOverReads;
    // Number of reads of 1A after the reset. Fifty is the limit, reached when the firmware does
    // not come up. After a failed erase two are enough, because the earlier firmware is still in
    // the flash.
    std::size_t readyReads;
  };
  const Case cases[] = {
      {"pass", {}, "PASS\r\n", 3, 2},
      // Without a signature the controller stays in its loader: 1A never reads 5A there.
      {"fail", {sim::Fault::Stuck(3000, 0x01)}, "FAIL\r\n", 3, 50},
      {"erase fail", {sim::Fault::NotReadyAt(1)}, "FAIL\r\n", 3, 2},
      {"no hand-over", {sim::Fault::Simple(sim::FaultKind::NoHandover)}, "PASS\r\n", 6, 2},
      {"no restart", {sim::Fault::Simple(sim::FaultKind::NoRestart)}, "PASS\r\n", 3, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    config.Faults = c.faults;
    if (std::string(c.name) == "fail") {
      std::vector<std::uint8_t> image = PackageLikeImage();
      // The stuck bit reads 0, so the row fails verification only if the image has a 1 there.
      ASSERT_TRUE(image[3000] & 0x01);
    }
    SimUpdate u(config);
    u.run.settings.ReDriverSet = true;
    EXPECT_EQ(u.Run(), std::nullopt);
    EXPECT_EQ(u.Verdict(), c.verdict);
    EXPECT_EQ(u.console.out.rfind(" Redriver Parameter=0x11 0x22 0x33 0x44 0x55 0x66 \nChip ID: 6D 27 0 0\n", 0), 0u)
        << u.console.out;

    const Ops ops = u.Ops();
    Ops head{"WR A0 / 6", "W 1E 01"};
    head.insert(head.end(), c.handOverReads, "WR 1E / 1");
    head.push_back("W FF FE 5A A5");
    ASSERT_GE(ops.size(), head.size());
    EXPECT_EQ(Ops(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(head.size())), head);

    // The parameters are written back even when all fifty reads went by without an answer, so the
    // tail has the same shape in each case.
    Ops tail{"W FF D1 01"};
    tail.insert(tail.end(), c.readyReads, "WR 1A / 1");
    tail.push_back("W A0 11 22 33 44 55 66");
    ASSERT_GE(ops.size(), tail.size());
    EXPECT_EQ(Ops(ops.end() - static_cast<std::ptrdiff_t>(tail.size()), ops.end()), tail);
    // With the limit reached the firmware is not running, so only the write on the bus is checked
    // and not what the controller holds.
    if (c.readyReads < 50) {
      EXPECT_EQ(u.pd->Redriver(), (std::array<std::uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    }
  }
}

}  // namespace
}  // namespace pd::test
