// Benches from i2c-sim.ini: the form of the file, its errors, and the state file.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>

#include "tests/sim/sim_bench.h"
#include "tests/support/temp_dir.h"

namespace pd::sim::test {
namespace {

// Hands the text straight to ParseBench, so no bench file is written. The name passed in is the
// one error messages start with, and the temporary directory becomes the working folder, where a
// relative name such as old.bin is looked up.
BenchLayout Parse(const std::string& text, const pd::test::TempDir& dir) {
  return ParseBench(text, "i2c-sim.ini", WorkingFolder(dir.path()));
}

// One text mixes the accepted forms: both comment signs, a repeated key, decimal and hexadecimal
// numbers, and one line ending in CR LF. A change to the line splitting or trimming shows up here
// first.
TEST(BenchFile, ReadsEveryKey) {
  pd::test::TempDir dir;
  dir.WriteFile("old.bin", std::string("\x02\x12\x34", 3));
  const std::string text =
      "; comments start with ; or #\n"
      "[sim]\n"
      "clock = real                 ; virtual (default) or real\n"
      "transcript = wire.log        # append every transfer\n"
      "state = pd-state.bin\n"
      "pc = ../pc one\n"
      "\n"
      "[controller I2C1]\n"
      "id = \\\\?\\ACPI#INT33C3#1   ; a # inside a value stays\n"
      "in-use = 0x50, 0x51\n"
      "in-use = 0x52\n"
      "[controller I2C2]\n"
      "[device I2C2 0x41]\n"
      "chip-id = 3C 14 00 08\n"
      "flash-size = 131072\n"
      "image = old.bin\n"
      "redriver = 01 02 03 04 05 0x06\n"
      "handover-polls = 4\n"
      "restart-ms = 1000\n"
      "erase-ms = 0x20\r\n"
      "fault = nack from 120\n"
      "fault = partial 3 at 7\n"
      "fault = stretch always\n"
      "fault = unknown at 2\n"
      "fault = throw from 9\n"
      "fault = not-ready 3\n"
      "fault = erase-stuck\n"
      "fault = stuck-bits 0x1234 0x81\n"
      "fault = no-handover\n"
      "fault = no-restart\n"
      "fault = stale-version\n"
      "fault = power-loss at 500\n";
  const BenchLayout layout = Parse(text, dir);
  EXPECT_EQ(layout.Clock, ClockMode::Real);
  EXPECT_EQ(layout.Transcript, "wire.log");
  EXPECT_EQ(layout.State, "pd-state.bin");
  // Paths stay in the layout as written, not joined to the working folder. The blank inside "pc
  // one" is part of the value.
  EXPECT_EQ(layout.Pc, "../pc one");
  ASSERT_EQ(layout.Controllers.size(), 2u);
  EXPECT_EQ(layout.Controllers[0].Name, "I2C1");
  // The # signs here follow a non-blank character and stay in the id, while the ; after the blanks
  // starts a comment and is cut together with those blanks.
  EXPECT_EQ(layout.Controllers[0].Id, "\\\\?\\ACPI#INT33C3#1");
  // in-use may be repeated, and its lines add up: 0x50 and 0x51 from the first, 0x52 from the
  // second. A repeated erase-ms, by contrast, is an error.
  EXPECT_EQ(layout.Controllers[0].InUse, (std::set<std::uint32_t>{0x50, 0x51, 0x52}));
  EXPECT_EQ(layout.Controllers[1].Name, "I2C2");
  EXPECT_EQ(layout.Controllers[1].Id, "");
  ASSERT_EQ(layout.Devices.size(), 1u);
  const DeviceLayout& d = layout.Devices[0];
  EXPECT_EQ(d.Controller, "I2C2");
  EXPECT_EQ(d.Address, 0x41u);
  EXPECT_EQ(d.Config.ChipId, (std::array<std::uint8_t, 4>{0x3C, 0x14, 0x00, 0x08}));
  EXPECT_EQ(d.Config.FlashSize, 131072u);
  // The image file is read during parsing. The layout holds its three bytes as they are, not
  // padded to the 131072 bytes of flash.
  EXPECT_EQ(d.Config.Image, (Bytes{0x02, 0x12, 0x34}));
  // These bytes are hexadecimal with or without a prefix: "01" and "0x06" stand side by side in
  // the text.
  EXPECT_EQ(d.Config.Redriver, (std::array<std::uint8_t, 6>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(d.Config.HandoverPolls, 4u);
  EXPECT_EQ(d.Config.RestartMs, 1000u);
  // 0x20 is read as hexadecimal, giving 32, and the carriage return before the line feed does not
  // become part of the number.
  EXPECT_EQ(d.Config.EraseMs, 32u);
  // One row of the expected faults. A field that the fault's syntax has no place for is expected
  // to be 0, so stray values left by the parser are caught too.
  struct Expected {
    FaultKind kind;
    FaultWhen when;
    std::uint32_t n, bytes, address, mask;
  };
  // The rows follow the order of the fault lines. "partial 3 at 7" puts 3 in bytes and 7 in n;
  // "not-ready 3" has no "at" but is still stored as At with n = 3; faults without a transfer
  // number are stored as Always with n = 0.
  const Expected faults[] = {
      {FaultKind::Nack, FaultWhen::From, 120, 0, 0, 0},   {FaultKind::Partial, FaultWhen::At, 7, 3, 0, 0},
      {FaultKind::Stretch, FaultWhen::Always, 0, 0, 0, 0}, {FaultKind::Unknown, FaultWhen::At, 2, 0, 0, 0},
      {FaultKind::Throw, FaultWhen::From, 9, 0, 0, 0},     {FaultKind::NotReady, FaultWhen::At, 3, 0, 0, 0},
      {FaultKind::EraseStuck, FaultWhen::Always, 0, 0, 0, 0}, {FaultKind::StuckBits, FaultWhen::Always, 0, 0, 0x1234, 0x81},
      {FaultKind::NoHandover, FaultWhen::Always, 0, 0, 0, 0}, {FaultKind::NoRestart, FaultWhen::Always, 0, 0, 0, 0},
      {FaultKind::StaleVersion, FaultWhen::Always, 0, 0, 0, 0}, {FaultKind::PowerLoss, FaultWhen::At, 500, 0, 0, 0},
  };
  // Must be an ASSERT: the loop below indexes the parsed faults by the length of the expected
  // table, so a shorter list would be read past its end.
  ASSERT_EQ(d.Config.Faults.size(), std::size(faults));
  for (std::size_t i = 0; i < std::size(faults); ++i) {
    SCOPED_TRACE(i);
    const Fault& f = d.Config.Faults[i];
    EXPECT_EQ(f.Kind, faults[i].kind);
    EXPECT_EQ(f.When, faults[i].when);
    EXPECT_EQ(f.N, faults[i].n);
    EXPECT_EQ(f.Bytes, faults[i].bytes);
    EXPECT_EQ(f.Address, faults[i].address);
    EXPECT_EQ(f.Mask, faults[i].mask);
  }
}

// The device section has no keys, so each value checked comes from the defaults. The address is
// written as decimal 64, which is 0x40.
TEST(BenchFile, DeviceDefaultsAreTheDefaultBenchs) {
  pd::test::TempDir dir;
  const BenchLayout layout = Parse("[controller I2C1]\n[device I2C1 64]\n", dir);
  ASSERT_EQ(layout.Devices.size(), 1u);
  const DeviceConfig& c = layout.Devices[0].Config;
  EXPECT_EQ(layout.Clock, ClockMode::Virtual);
  EXPECT_EQ(layout.Devices[0].Address, 0x40u);
  EXPECT_EQ(c.ChipId, (std::array<std::uint8_t, 4>{0x6D, 0x27, 0x00, 0x00}));
  EXPECT_EQ(c.FlashSize, 65536u);
  EXPECT_EQ(c.Image, BuiltInImage());
  EXPECT_EQ(c.Redriver, (std::array<std::uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(c.HandoverPolls, 2u);
  EXPECT_EQ(c.RestartMs, 300u);
  EXPECT_EQ(c.EraseMs, 80u);
  EXPECT_TRUE(c.Faults.empty());
  // A file with no controller section is a system without I2C controllers.
  EXPECT_TRUE(Parse("; nothing here\n[sim]\n", dir).Controllers.empty());
}

TEST(BenchFile, PowerIsMainsUnlessTheBenchSaysOtherwise) {
  pd::test::TempDir dir;
  using External = PowerStatus::External;
  // Mains is external power connected with no charge figure at all, which is different from a
  // charge of 0.
  const PowerStatus mains{External::Connected, std::nullopt};
  // The default is checked on both ways in: the layout used without a bench file, and a parsed
  // [sim] section that lacks the power key.
  EXPECT_EQ(DefaultBenchLayout().Power, mains);
  EXPECT_EQ(Parse("[sim]\nclock = virtual\n", dir).Power, mains);
  // The word is matched without regard to case, several blanks may separate it from the number,
  // and a trailing comment is dropped. Both ends of the range, 0 and 100, are accepted; 101 is
  // refused in the malformed cases. A battery value means that external power is absent.
  const std::pair<std::string, PowerStatus> cases[] = {
      {"ac", mains},
      {"AC", mains},
      {"none", mains},  // no battery: a desktop, on mains
      {"battery 24", {External::Absent, 24u}},
      {"Battery   0", {External::Absent, 0u}},
      {"battery 100 ; full", {External::Absent, 100u}},
  };
  for (const auto& [value, power] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Parse("[sim]\npower = " + value + "\n", dir).Power, power);
  }
}

TEST(BenchFile, MalformedBenchNamesFileLineAndProblem) {
  pd::test::TempDir dir;
  // 70000 bytes exceed the default flash of 65536 but stay far below 16 MB, so the message
  // compares the file with this device's flash.
  dir.WriteFile("big.bin", std::string(70000, '\x11'));
  // A directory exists under the name it is asked for, so a check for existence alone would let it
  // through.
  std::filesystem::create_directory(dir.path() / "folder.bin");
  dir.WriteFile("good.log", "t=0 W 1A  => FullTransfer 1\n");
  dir.WriteFile("bad.log", "# run: KVOZEROvu 0x40 1 E | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n"
                           "t=0 W 1A  => FullTransfer 1\nt=0 X 1A  => FullTransfer 1\n");
  const std::string device = "[controller I2C1]\n[device I2C1 0x40]\n";
  // Several values sit just past a limit: 0x10000 is the first address after a 65536-byte flash,
  // 0x100 the first mask wider than a byte, and 0x1000100 is 16 MB plus one 256-byte step. When
  // two lines conflict, the later one is blamed. The texts with NUL bytes pass their length (16
  // and 20), because a string built from a plain literal would end at the first NUL.
  const std::pair<std::string, std::string> cases[] = {
      {"clock = virtual\n", "i2c-sim.ini, line 1: \"clock\" stands before any section"},
      {"[sim]\nclock = fast\n", "i2c-sim.ini, line 2: clock must be virtual or real, not \"fast\""},
      {"[sim]\nspeed = 1\n", "i2c-sim.ini, line 2: unknown key \"speed\" in [sim]; its keys are clock, transcript, state, power, pc, model and sku"},
      {"[sim]\npower = dc\n", "i2c-sim.ini, line 2: power must be ac, battery <percent> or none, not \"dc\""},
      {"[sim]\npower = battery\n", "i2c-sim.ini, line 2: power must be ac, battery <percent> or none, not \"battery\""},
      {"[sim]\npower = ac 80\n", "i2c-sim.ini, line 2: power must be ac, battery <percent> or none, not \"ac 80\""},
      {"[sim]\npower = battery 24%\n", "i2c-sim.ini, line 2: the battery's charge must be a number (decimal, or hexadecimal with 0x), not \"24%\""},
      {"[sim]\npower = battery 101\n", "i2c-sim.ini, line 2: the battery's charge is a percentage, 0 to 100, not 101"},
      {"[sim]\npower = ac\npower = none\n", "i2c-sim.ini, line 3: power is already given in [sim] at line 2"},
      {"[sim]\ntranscript\n", "i2c-sim.ini, line 2: expected \"key = value\" or a [section], not \"transcript\""},
      {"[simulator]\n", "i2c-sim.ini, line 1: unknown section [simulator]; the sections are [sim], [controller <name>] and [device <controller> <address>]"},
      {"[controller I2C1\n", "i2c-sim.ini, line 1: a section header must end with ]"},
      {"[controller I2C1]\n\n[controller I2C1]\n", "i2c-sim.ini, line 3: controller \"I2C1\" is already defined at line 1"},
      {"[controller I2C1]\n[device I2C2 0x40]\n", "i2c-sim.ini, line 2: the device is on controller \"I2C2\", which has no [controller I2C2] section"},
      {"[controller I2C1]\n[device I2C1 0x4G]\n", "i2c-sim.ini, line 2: the device address must be a number (decimal, or hexadecimal with 0x), not \"0x4G\""},
      {device + "chip-id = 6D 27 00\n", "i2c-sim.ini, line 3: chip-id must be 4 hexadecimal bytes, not 3"},
      {device + "redriver = 11 22 33 44 55 666\n", "i2c-sim.ini, line 3: redriver must be 6 hexadecimal bytes, and \"666\" is not one"},
      {device + "flash-size = 1000\n", "i2c-sim.ini, line 3: flash-size must be a positive multiple of 256 bytes"},
      {device + "flash-size = 32768\n", "i2c-sim.ini, line 3: the built-in image (54321 bytes) is larger than the flash (32768 bytes)"},
      {device + "image = big.bin\n", "i2c-sim.ini, line 3: the image file (70000 bytes) is larger than the flash (65536 bytes)"},
      {device + "image = missing.bin\n", "i2c-sim.ini, line 3: cannot read the image file \"missing.bin\""},
      {device + "image = folder.bin\n", "i2c-sim.ini, line 3: cannot read the image file \"folder.bin\""},
      {device + "erase-ms = 80\nerase-ms = 90\n", "i2c-sim.ini, line 4: erase-ms is already given in [device I2C1 0x40] at line 3"},
      {device + "fault = nack\n", "i2c-sim.ini, line 3: write this fault as \"nack at <n>|from <n>|always\""},
      {device + "fault = nack at 0\n", "i2c-sim.ini, line 3: transfers count from 1, so a transfer number cannot be 0"},
      {device + "fault = partial at 3\n", "i2c-sim.ini, line 3: the byte count of partial must be a number (decimal, or hexadecimal with 0x), not \"at\""},
      {device + "fault = power-loss from 3\n", "i2c-sim.ini, line 3: write this fault as \"power-loss at <n>\""},
      {device + "fault = stuck-bits 0x10000 0x01\n", "i2c-sim.ini, line 3: the address of stuck-bits lies beyond the flash"},
      {device + "fault = stuck-bits 0x100 0x100\n", "i2c-sim.ini, line 3: the mask of stuck-bits is one byte (0x00 to 0xFF)"},
      {device + "fault = brownout\n", "i2c-sim.ini, line 3: unknown fault \"brownout\"; the faults are nack, partial, stretch, unknown, throw, not-ready, erase-stuck, stuck-bits, no-handover, no-restart, stale-version and power-loss"},
      {device + "mode = fast\n", "i2c-sim.ini, line 3: unknown key \"mode\" in [device I2C1 0x40]; its keys are chip-id, flash-size, image, redriver, handover-polls, restart-ms, erase-ms and fault, or replay alone"},
      {device + "replay = missing.log\n", "i2c-sim.ini, line 3: cannot read the recording \"missing.log\""},
      {device + "replay = bad.log\n", "i2c-sim.ini, line 3: the recording bad.log, line 3: unknown transfer kind \"X\" (W, WR or R)"},
      {device + "replay = good.log\nchip-id = 6D 27 00 00\n", "i2c-sim.ini, line 4: a recorded run answers in place of the model, so chip-id cannot stand beside replay"},
      {device + "fault = nack at 3\nreplay = good.log\n", "i2c-sim.ini, line 4: a recorded run answers in place of the model, so fault cannot stand beside replay"},
      // No flash is larger than the 3-byte address form reaches.
      {device + "flash-size = 0x1000100\n", "i2c-sim.ini, line 3: flash-size must be at most 16 MB (16777216 bytes), the most the flash addressing reaches"},
      {device + "flash-size = 0xFFFFFF00\n", "i2c-sim.ini, line 3: flash-size must be at most 16 MB (16777216 bytes), the most the flash addressing reaches"},
      // Quoting a line with NUL bytes would cut the message short: UTF-16, or a NUL in a line.
      {std::string("\xFF\xFE[\0s\0i\0m\0]\0\r\0\n\0", 16), "i2c-sim.ini, line 1: holds a NUL byte; save the file as plain text (ASCII or UTF-8), not UTF-16"},
      {std::string("[sim]\nclock = re\0al\n", 20), "i2c-sim.ini, line 2: holds a NUL byte; save the file as plain text (ASCII or UTF-8), not UTF-16"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      // The result is dropped, as only the exception matters. ADD_FAILURE is not fatal, so one
      // text wrongly accepted does not keep the remaining cases from running.
      Parse(text, dir);
      ADD_FAILURE() << "accepted";
    } catch (const BenchError& e) {
      // The whole message is compared, so rewording an error or adding a key, section or fault to
      // a listed set means changing the table as well.
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}

#ifndef _WIN32
// The image is checked for kind and size before its bytes are read.
TEST(BenchFile, ImageThatNoFlashHoldsIsNotRead) {
  pd::test::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and none does here, so a
  // parser that simply opened the image would hang the test.
  ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
  // /dev/zero never reaches an end of file, so reading it whole would not finish. The symbolic
  // link shows that the kind of the target counts, not that of the link.
  std::filesystem::create_symlink("/dev/zero", dir / "zero.bin");
  dir.WriteFile("huge.bin", "");
  // 1 << 30 is 1073741824, the size quoted in the expected message. Growing the empty file sets
  // its length without writing that much data.
  std::filesystem::resize_file(dir / "huge.bin", std::uintmax_t{1} << 30);  // sparse
  const std::string device = "[controller I2C1]\n[device I2C1 0x40]\n";
  // The first two fail by kind and share the "cannot read" message. The third is a regular file
  // and fails by size, measured against the 16 MB limit and not against this device's 65536 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {device + "image = fifo.bin\n", "i2c-sim.ini, line 3: cannot read the image file \"fifo.bin\""},
      {device + "image = zero.bin\n", "i2c-sim.ini, line 3: cannot read the image file \"zero.bin\""},
      {device + "image = huge.bin\n", "i2c-sim.ini, line 3: the image file (1073741824 bytes) is larger than 16 MB, the most a flash holds"},
  };
  for (const auto& [text, message] : cases) {
    SCOPED_TRACE(text);
    try {
      Parse(text, dir);
      ADD_FAILURE() << "accepted";
    } catch (const BenchError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}
#endif

// Opens address 0x40 at 400 kHz on the controller with this id. The caller owns the result, and
// the address stays taken until it is destroyed; the bus returns null for an address in use and
// throws for an unknown id.
std::unique_ptr<I2cDevice> Open40(SimBus& bus, const std::string& id) {
  I2cConnectionSettings settings;
  settings.SlaveAddress = 0x40;
  settings.BusSpeed = I2cBusSpeed::FastMode;
  return bus.FromId(id, settings);
}

// TCPC exit, flash mode, write enable, chip erase: four transfers.
void StartErase(I2cDevice& dev) {
  // The lines below follow the order named above. Their number matters: the power-loss test counts
  // on the erase being transfer 4.
  dev.WritePartial(Bytes{0xFE, 0x5A, 0xA5});
  dev.WritePartial(Bytes{0xFF, 0xF8, 0xA5, 0x5A});
  dev.WritePartial(Bytes{0xFF, 0xFE, 0x04, 0x01});
  dev.WritePartial(Bytes{0xFF, 0xFE, 0x07, 0x01});
}

// Two benches are loaded one after the other from the same folder, each in its own block. What the
// second one knows of the first can come only from the state file.
TEST(BenchState, FlashAndRegistersPersistBetweenRuns) {
  pd::test::TempDir dir;
  const WorkingFolder folder(dir.path());
  dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\ntranscript = wire.log\n[controller I2C1]\n[device I2C1 0x40]\n");
  {
    auto bench = LoadBench(folder);
    auto dev = Open40(bench->Bus(), "SIM\\I2C1");
    // One command byte and six data bytes, seven in all, as the log line checked at the end says.
    // The six are what Redriver() must return in the second run.
    dev->WritePartial(Bytes{0xA0, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F});
    StartErase(*dev);
  }
  EXPECT_TRUE(dir.Exists("pd-state.bin"));
  {
    auto bench = LoadBench(folder);
    // A plain pointer to a device that belongs to the bench; it must not be used once the bench is
    // gone.
    PdController* pd = bench->Bus().Device("I2C1", 0x40);
    ASSERT_NE(pd, nullptr);
    EXPECT_EQ(pd->Flash(), Bytes(65536, 0xFF));  // erased in the run before
    // This run has sent no transfer yet, so the flash mode can come only from the saved state.
    EXPECT_TRUE(pd->InFlashMode());
    EXPECT_EQ(pd->Redriver(), (std::array<std::uint8_t, 6>{0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}));
    // The erase of the run before has finished by now.
    auto dev = Open40(bench->Bus(), "SIM\\I2C1");
    // The size of the buffer sets how many bytes are read: one, logged as "/ 1". A value of 0x00
    // means no erase is in progress.
    Bytes busy(1);
    dev->WriteReadPartial(Bytes{0xFF, 0xFF}, busy);
    EXPECT_EQ(busy[0], 0x00);
  }
  // Both runs appended their transfers.
  const std::string log = dir.ReadFile("wire.log");
  // rfind with position 0 tests for a prefix, so the first run's line must open the log.
  EXPECT_EQ(log.rfind("t=0 W A0 0A 0B 0C 0D 0E 0F  => FullTransfer 7\n", 0), 0u);
  // The second run also starts at t=0, since its virtual clock begins anew. The count of 3 is two
  // bytes written plus one read, and the leading line feed ties the match to the start of a line.
  EXPECT_NE(log.find("\nt=0 WR FF FF / 1  => FullTransfer 3 : 00\n"), std::string::npos);
}

TEST(BenchState, PowerLossKeepsTheFlashAndTheNextRunPowersUp) {
  pd::test::TempDir dir;
  const WorkingFolder folder(dir.path());
  // Transfers count from 1: StartErase makes four, the write enable below is the fifth, and the
  // sixth is the one that loses power.
  dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\nfault = power-loss at 6\n");
  {
    auto bench = LoadBench(folder);
    auto dev = Open40(bench->Bus(), "SIM\\I2C1");
    StartErase(*dev);  // transfer 4: the whole flash erased
    dev->WritePartial(Bytes{0xFF, 0xFE, 0x04, 0x01});
    // At the sixth transfer the device stops answering, which the caller sees as an address that
    // is not acknowledged.
    EXPECT_EQ(dev->WritePartial(Bytes{0xFF, 0xF8, 0x00, 0x00}).Status, I2cTransferStatus::SlaveAddressNotAcknowledged);
  }
  auto bench = LoadBench(folder);
  PdController* pd = bench->Bus().Device("I2C1", 0x40);
  // The fault is still in the bench file, but its count starts again with each load and this run
  // makes no transfer, so the device has power.
  EXPECT_TRUE(pd->Powered());
  EXPECT_TRUE(pd->InLoader());  // no signature left to boot from
  // Unlike in the test before, flash mode is gone: a power loss drops the mode but keeps the
  // erased flash.
  EXPECT_FALSE(pd->InFlashMode());
  EXPECT_EQ(pd->Flash(), Bytes(65536, 0xFF));
}

// A controller's friendly name may hold blanks: its device's line in the state file has more
// than three words, and its state comes back all the same.
TEST(BenchState, ADeviceOnAControllerWithBlanksInItsNamePersists) {
  pd::test::TempDir dir;
  const WorkingFolder folder(dir.path());
  // In the device header the last word is the address and the words before it form the
  // controller's name.
  dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\n[controller Bus A]\n[device Bus A 0x40]\n");
  {
    auto bench = LoadBench(folder);
    auto dev = Open40(bench->Bus(), "SIM\\Bus A");
    StartErase(*dev);
  }
  // The file opens with its format line, then the device's line: the name with its blank, then the
  // address in decimal (0x40 is 64). Reading it back by splitting at the first blank would take
  // "Bus" for the name.
  EXPECT_EQ(dir.ReadFile("pd-state.bin").find("PDSIM-BENCH-STATE-1\nBus A 64 "), 0u);
  auto bench = LoadBench(folder);
  PdController* pd = bench->Bus().Device("Bus A", 0x40);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->Flash(), Bytes(65536, 0xFF));  // erased in the run before
  EXPECT_TRUE(pd->InFlashMode());
}

TEST(BenchState, DamagedOrMismatchedStateFileIsAnError) {
  pd::test::TempDir dir;
  const WorkingFolder folder(dir.path());
  dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n");
  // The text lacks the format line a state file starts with. It must be reported and not silently
  // replaced by a fresh state.
  dir.WriteFile("pd-state.bin", "something else");
  try {
    LoadBench(folder);
    ADD_FAILURE() << "accepted";
  } catch (const BenchError& e) {
    EXPECT_STREQ(e.what(), "pd-state.bin: is not a state file of the simulated bench; delete the file to start from the bench as i2c-sim.ini describes it");
  }
  // The damaged file has to go first, or the next load would fail on it again.
  std::filesystem::remove(dir / "pd-state.bin");
  LoadBench(folder).reset();  // writes a state of a 64 KB device
  // The device keeps its controller and address but now has 131072 bytes of flash, while the saved
  // state holds 65536. The mismatch is refused, not padded or cut.
  dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\nflash-size = 131072\n");
  try {
    LoadBench(folder);
    ADD_FAILURE() << "accepted";
  } catch (const BenchError& e) {
    EXPECT_STREQ(e.what(), "pd-state.bin: holds a state that does not fit [device I2C1 0x40] (another flash-size?); delete the file to start from the bench as i2c-sim.ini describes it");
  }
}

TEST(BenchState, WithoutAFileTheDefaultBench) {
  pd::test::TempDir dir;
  // The folder is empty, so LoadBench falls back to its default: one controller with one device at
  // 0x40, running the built-in image.
  auto bench = LoadBench(WorkingFolder(dir.path()));
  const auto all = bench->Bus().FindAll(std::nullopt);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].FriendlyName, "I2C1");
  EXPECT_EQ(all[0].Id, "SIM\\I2C1");
  PdController* pd = bench->Bus().Device("I2C1", 0x40);
  ASSERT_NE(pd, nullptr);
  EXPECT_EQ(pd->Config().Image, BuiltInImage());
  EXPECT_TRUE(pd->RunsFirmware());
  EXPECT_EQ(bench->Clock().NowNanoseconds(), 0u);
  bench->Clock().SleepMilliseconds(1000);  // virtual: no real second passes
  EXPECT_EQ(bench->Clock().NowNanoseconds(), 1'000'000'000u);
  // The bench is ended before the folder is inspected, so a file written at its end would be
  // noticed too. The pd pointer is invalid from here on.
  bench.reset();
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no transcript, no state file
}

TEST(BenchFile, AFriendlyNameMayHoldBlanksAndTheHostMayChooseTheClock) {
  pd::test::TempDir dir;
  // The controller header has extra blanks and the device header has not, yet both must name the
  // same controller. The last section checks that a name outside ASCII is accepted.
  dir.WriteFile(kBenchFileName,
                "[sim]\nclock = virtual\n[controller  Bus   A ]\nid = ACPI\\A\n[device Bus A 0x41]\n[controller Контроллер]\n");
  // The second argument overrides the clock key, which says virtual in the file.
  const std::unique_ptr<SimBench> bench = LoadBench(WorkingFolder(dir.path()), ClockMode::Real);
  const auto all = bench->Bus().FindAll(std::nullopt);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].FriendlyName, "Bus A");  // its words, one blank between them
  EXPECT_EQ(all[0].Id, "ACPI\\A");
  EXPECT_EQ(all[1].FriendlyName, "Контроллер");
  // The device is found under the name with single blanks, which is the form to use for lookups
  // whatever the spacing in the file.
  EXPECT_NE(bench->Bus().Device("Bus A", 0x41), nullptr);
  // The cast gives null for any other kind of clock, so the check is on the type of the clock, not
  // on how it behaves.
  EXPECT_NE(dynamic_cast<RealTimeClock*>(&bench->Clock()), nullptr) << "the host's clock, whatever the file says";
}

}  // namespace
}  // namespace pd::sim::test
