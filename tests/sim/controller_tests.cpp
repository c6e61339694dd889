// The device model on its own: what it answers, NOR programming, timing of erase, page reads
// and restart, and the boot decision.
#include <gtest/gtest.h>

#include "tests/sim/sim_bench.h"

namespace pd::sim::test {
namespace {

// One step: bytes written, then `count` bytes read in the same transfer (0: a plain write), and
// what the read must give.
struct Step {
  Bytes out;
  std::size_t count;
  Bytes expected;
};

void RunSteps(Bench& bench, const std::vector<Step>& steps) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    SCOPED_TRACE(testing::Message() << "step " << i);
    if (s.count == 0) {
      EXPECT_EQ(bench.W(s.out).Status, I2cTransferStatus::FullTransfer);
    } else {
      EXPECT_EQ(bench.WR(s.out, s.count), s.expected);
    }
  }
}

TEST(PdControllerModel, RunningFirmwareAnswersItsRegisters) {
  Bench bench;
  RunSteps(bench, {
      {{0xB6}, 2, {0x00, 0x03}},
      {{0xA0}, 6, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {{0xA0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}, 0, {}},
      {{0xA0}, 6, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
      {{0x1A}, 1, {0x5A}},
      {{0x1E}, 1, {0x00}},  // no hand-over asked for yet
      {{0x1E, 0x01}, 0, {}},
      {{0x1E}, 1, {0x01}},
      {{0x1E}, 1, {0x01}},
      {{0x1E}, 1, {0x00}},
      {{0xFF, 0xC0}, 4, {0x6D, 0x27, 0x00, 0x00}},
      {{0xFF, 0xFE, 0x5A, 0xA5}, 0, {}},  // the dummy-byte write is harmless
      {{0x00, 0xFE, 0x5A, 0xA5}, 0, {}},
      {{0xB6}, 2, {0x00, 0x03}},
      {{0xFE, 0x5A, 0xA5}, 0, {}},  // TCPC exit: the firmware stops answering
      {{0xB6}, 2, {0x00, 0x00}},
      {{0x1A}, 1, {0x00}},
      {{0xA0}, 6, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0xFF, 0xC0}, 4, {0x6D, 0x27, 0x00, 0x00}},
  });
  EXPECT_TRUE(bench.pd->TcpcExited());
  EXPECT_FALSE(bench.pd->RunsFirmware());
}

TEST(PdControllerModel, PlainReadAnswersFromTheRegisterTheLastWriteSelected) {
  Bench bench;
  bench.W({0xFF, 0xC0});
  Bytes in(4, 0xEE);
  EXPECT_EQ(bench.device->ReadPartial(in).Status, I2cTransferStatus::FullTransfer);
  EXPECT_EQ(in, (Bytes{0x6D, 0x27, 0x00, 0x00}));
}

TEST(PdControllerModel, FlashModeNeedsTheTcpcExitAndFlashCommandsNeedFlashMode) {
  Bench bench;
  const Bytes before = bench.pd->Flash();
  bench.W({0xFF, 0xF8, 0xA5, 0x5A});
  EXPECT_FALSE(bench.pd->InFlashMode());
  // Erase outside flash mode: nothing happens.
  bench.Cmd(0x04);
  bench.Cmd(0x07);
  EXPECT_EQ(bench.Reg({0xFF, 0xFF}), 0x00);
  EXPECT_EQ(bench.pd->Flash(), before);

  bench.EnterFlash();
  EXPECT_TRUE(bench.pd->InFlashMode());
  bench.W({0xFF, 0xF8, 0x00, 0x00});
  EXPECT_FALSE(bench.pd->InFlashMode());
  bench.Cmd(0x04);
  bench.Cmd(0x07);
  EXPECT_EQ(bench.pd->Flash(), before);
}

// Programs `data` at the page/offset an address write selects, the way the tool does it.
void Program(Bench& bench, const Bytes& addressWrite, const Bytes& prefix, const Bytes& data) {
  bench.Cmd(0x04);
  bench.W(addressWrite);
  bench.Cmd(0x16);
  Bytes out = prefix;
  out.insert(out.end(), data.begin(), data.end());
  bench.W(out);
  bench.Cmd(0x05);
}

TEST(PdControllerModel, StatusByteOnTheDataPortShowsReadyForAWrite) {
  Bench bench;
  bench.EnterFlash();
  bench.Cmd(0x04);
  bench.Cmd(0x09);
  EXPECT_EQ(bench.Reg({0xFF, 0xF7}) & 0x80, 0x80);
  bench.Cmd(0x05);
  bench.Cmd(0x09);
  EXPECT_EQ(bench.Reg({0xFF, 0xF7}) & 0x80, 0x00);
}

TEST(PdControllerModel, ProgramsLikeNorFlash) {
  DeviceConfig config = DefaultDeviceConfig();
  config.Image.clear();  // blank flash
  Bench bench(config);
  bench.EnterFlash();
  Program(bench, {0xFF, 0xFA, 0x00, 0x02}, {0xFF, 0xF7}, {0xAA, 0xF0, 0x3C});
  EXPECT_EQ(bench.pd->Flash()[0x200], 0xAA);
  EXPECT_EQ(bench.pd->Flash()[0x201], 0xF0);
  EXPECT_EQ(bench.pd->Flash()[0x202], 0x3C);
  EXPECT_EQ(bench.pd->Flash()[0x203], 0xFF);
  // Over unerased bytes a program gives the AND.
  Program(bench, {0xFF, 0xFA, 0x00, 0x02}, {0xFF, 0xF7}, {0x0F, 0xFF, 0xC3});
  EXPECT_EQ(bench.pd->Flash()[0x200], 0x0A);
  EXPECT_EQ(bench.pd->Flash()[0x201], 0xF0);
  EXPECT_EQ(bench.pd->Flash()[0x202], 0x00);
  // Without a write enable the program command is refused.
  bench.W({0xFF, 0xFA, 0x10, 0x02});
  bench.Cmd(0x16);
  bench.W({0xFF, 0xF7, 0x00});
  EXPECT_EQ(bench.pd->Flash()[0x210], 0xFF);
  // Data past the end of the page wraps to its start.
  Program(bench, {0xFF, 0xFA, 0xFF, 0x03}, {0xFF, 0xF7}, {0x11, 0x22});
  EXPECT_EQ(bench.pd->Flash()[0x3FF], 0x11);
  EXPECT_EQ(bench.pd->Flash()[0x300], 0x22);
  EXPECT_EQ(bench.pd->Flash()[0x400], 0xFF);
  // An erase brings every byte back to FF.
  bench.Cmd(0x04);
  bench.Cmd(0x07);
  bench.clock.SleepMilliseconds(100);
  EXPECT_EQ(bench.pd->Flash(), Bytes(65536, 0xFF));
}

// The chip id decides the data-port prefix and how FF FA is decoded.
TEST(PdControllerModel, ChipIdSelectsPrefixAndAddressForm) {
  struct Case {
    std::array<std::uint8_t, 4> id;
    Bytes addressWrite;  // page 0x0123, offset 0x10 in the chip's form
    Bytes prefix;
    Bytes foreignPrefix;
    std::uint32_t at;
  };
  const Case cases[] = {
      {{0x6D, 0x27, 0x00, 0x00}, {0xFF, 0xFA, 0x10, 0x23}, {0xFF, 0xF7}, {0x00, 0x00}, 0x2310},
      {{0x6D, 0x27, 0x01, 0x00}, {0xFF, 0xFA, 0x10, 0x23}, {0x00, 0x00}, {0xFF, 0xF7}, 0x2310},
      {{0x6D, 0x27, 0x05, 0x00}, {0xFF, 0xFA, 0x10, 0x23, 0x02}, {0x00, 0x00}, {0xFF, 0xF7}, 0x12310},
      {{0x3C, 0x14, 0x00, 0x08}, {0xFF, 0xFA, 0x10, 0x23, 0x01}, {0xFF, 0xF7}, {0x00, 0x00}, 0x12310},
      {{0x6D, 0x42, 0x00, 0x00}, {0xFF, 0xFA, 0x10, 0x23, 0x01}, {0xFF, 0xF7}, {0x00, 0x00}, 0x12310},
      {{0x6D, 0x33, 0x07, 0x00}, {0xFF, 0xFA, 0x10, 0x23, 0x02}, {0x00, 0x00}, {0xFF, 0xF7}, 0x12310},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << int(c.id[0]) << " " << int(c.id[1]) << " " << int(c.id[2]));
    DeviceConfig config;
    config.ChipId = c.id;
    config.FlashSize = 128 * 1024;
    Bench bench(config);
    bench.EnterFlash();
    EXPECT_EQ(bench.WR({0xFF, 0xC0}, 4), Bytes(c.id.begin(), c.id.end()));
    // A program with another prefix is not understood.
    Program(bench, c.addressWrite, c.foreignPrefix, {0x00});
    EXPECT_EQ(bench.pd->Flash()[c.at], 0xFF);
    Program(bench, c.addressWrite, c.prefix, {0x5C, 0x6D});
    EXPECT_EQ(bench.pd->Flash()[c.at], 0x5C);
    EXPECT_EQ(bench.pd->Flash()[c.at + 1], 0x6D);
    // Page read through the same prefix gives the bytes from the addressed offset on.
    bench.W(c.addressWrite);
    bench.Cmd(0x13);
    bench.clock.BusyWaitMicroseconds(500);
    Bytes port = c.prefix;
    EXPECT_EQ(bench.WR(port, 3), (Bytes{0x5C, 0x6D, 0xFF}));
  }
}

TEST(PdControllerModel, EraseKeepsBusySetForItsTime) {
  DeviceConfig config = DefaultDeviceConfig();
  config.EraseMs = 80;
  Bench bench(config);
  bench.EnterFlash();
  bench.Cmd(0x04);
  bench.Cmd(0x09);
  EXPECT_EQ(bench.Reg({0xFF, 0xF7}), 0x82);
  bench.Cmd(0x07);
  const std::uint64_t erasedAt = bench.clock.NowNanoseconds();
  EXPECT_EQ(bench.Reg({0xFF, 0xFF}), 0x10);
  // While busy the controller takes no command but the status latch.
  bench.Cmd(0x04);
  bench.Cmd(0x09);
  EXPECT_EQ(bench.Reg({0xFF, 0xF7}) & 0x80, 0x00);
  // Just before the 80 ms are over (the read takes effect 95 us into its transfer) still busy,
  // just after them idle.
  bench.clock.AdvanceNanoseconds(erasedAt + 79'800'000 - bench.clock.NowNanoseconds());
  EXPECT_EQ(bench.Reg({0xFF, 0xFF}), 0x10);
  bench.clock.AdvanceNanoseconds(200'000);
  EXPECT_EQ(bench.Reg({0xFF, 0xFF}), 0x00);
  EXPECT_EQ(bench.pd->ChipErases(), 1u);
}

TEST(PdControllerModel, PageReadHoldsValidDataOnly500MicrosecondsAfterTheCommand) {
  Bench bench;  // built-in image: page 0 starts 02 A0 12, page 1 is body
  bench.EnterFlash();
  // Page 0, waited for: valid.
  bench.W({0xFF, 0xFA, 0x00, 0x00});
  bench.Cmd(0x13);
  bench.clock.BusyWaitMicroseconds(500);
  EXPECT_EQ(bench.WR({0xFF, 0xF7}, 3), (Bytes{0x02, 0xA0, 0x12}));
  // Page 1 read at once: the buffer still holds page 0.
  bench.W({0xFF, 0xFA, 0x00, 0x01});
  bench.Cmd(0x13);
  EXPECT_EQ(bench.WR({0xFF, 0xF7}, 3), (Bytes{0x02, 0xA0, 0x12}));
  // 300 us of waiting is not enough either: with the command's stop and the prefix before the
  // read phase the read starts about 400 us after the command.
  bench.W({0xFF, 0xFA, 0x00, 0x01});
  bench.Cmd(0x13);
  bench.clock.BusyWaitMicroseconds(300);
  EXPECT_EQ(bench.WR({0xFF, 0xF7}, 3), (Bytes{0x02, 0xA0, 0x12}));
  bench.clock.BusyWaitMicroseconds(500);
  EXPECT_EQ(bench.WR({0xFF, 0xF7}, 256), Bytes(bench.pd->Flash().begin() + 256, bench.pd->Flash().begin() + 512));
}

TEST(PdControllerModel, ResetRestartsTheFirmwareAfterItsRestartTime) {
  DeviceConfig config = DefaultDeviceConfig();
  config.RestartMs = 300;
  Bench bench(config);
  bench.EnterFlash();
  EXPECT_EQ(bench.Reg({0xFF, 0xD3}), 0x00);
  // FF D1 01 without bit 4 of D3 does nothing.
  bench.W({0xFF, 0xD1, 0x01});
  EXPECT_EQ(bench.pd->Resets(), 0u);
  bench.W({0xFF, 0xD3, 0x10});
  bench.W({0xFF, 0xD1, 0x01});
  EXPECT_EQ(bench.pd->Resets(), 1u);
  EXPECT_FALSE(bench.pd->InFlashMode());
  EXPECT_TRUE(bench.pd->RunsFirmware());
  EXPECT_EQ(bench.Reg({0x1A}), 0x00);
  bench.clock.SleepMilliseconds(299);
  EXPECT_EQ(bench.Reg({0x1A}), 0x00);
  bench.clock.SleepMilliseconds(1);
  EXPECT_EQ(bench.Reg({0x1A}), 0x5A);
  EXPECT_EQ(bench.WR({0xB6}, 2), (Bytes{0x00, 0x03}));
  // The firmware starts with its own redriver defaults.
  EXPECT_EQ(bench.WR({0xA0}, 6), Bytes(6, 0x00));
}

TEST(PdControllerModel, WithoutSignatureTheControllerStaysInItsLoader) {
  DeviceConfig config;  // blank flash
  Bench bench(config);
  EXPECT_TRUE(bench.pd->InLoader());
  RunSteps(bench, {
      {{0xB6}, 2, {0x00, 0x00}},
      {{0xA0}, 6, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {{0x1A}, 1, {0x00}},
      {{0xFF, 0xC0}, 4, {0x6D, 0x27, 0x00, 0x00}},
  });
  bench.EnterFlash();
  EXPECT_TRUE(bench.pd->InFlashMode());
  // Program a signature, reset: now the firmware boots with the version at 0x4A.
  Program(bench, {0xFF, 0xFA, 0x40, 0x00}, {0xFF, 0xF7}, {'K', 'V', 'O', '4', '4', '7', '0', '-', 'P', 'D', 0x00, 0x04});
  bench.W({0xFF, 0xF8, 0x00, 0x00});
  bench.W({0xFF, 0xD3, 0x10});
  bench.W({0xFF, 0xD1, 0x01});
  EXPECT_TRUE(bench.pd->RunsFirmware());
  bench.clock.SleepMilliseconds(300);
  EXPECT_EQ(bench.Reg({0x1A}), 0x5A);
  EXPECT_EQ(bench.WR({0xB6}, 2), (Bytes{0x00, 0x04}));
}

// A write that is no command of the controller (a wrong length or value for its register, an FF
// register or a flash command it does not know) is acknowledged and refused: nothing of it takes
// effect, not even a register selection, so the read after it answers zeros.
TEST(PdControllerModel, MalformedWritesAreAcknowledgedAndRefused) {
  struct Case {
    Bytes out;
    bool inFlashMode;  // else the firmware runs
  };
  const std::vector<Case> cases = {
      {{0xB6, 0x00}, false},
      {{0x1A, 0x5A}, false},
      {{0xA0, 0x01, 0x02, 0x03}, false},  // not all six parameters
      {{0xA0, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07}, false},
      {{0x1E, 0x02}, false},
      {{0x1E, 0x01, 0x00}, false},
      {{0xFE, 0x5A}, false},
      {{0xFE, 0x5A, 0xA5, 0x00}, false},
      {{0xFF}, false},
      {{0xFF, 0x12, 0x34}, false},
      {{0xFF, 0xC0, 0x00}, true},
      {{0xFF, 0xFF, 0x00}, true},
      {{0xFF, 0xD3, 0x10, 0x00}, true},
      {{0xFF, 0xD1}, true},
      {{0xFF, 0xD1, 0x02}, true},
      {{0xFF, 0xF8, 0xA5}, true},
      {{0xFF, 0xF8, 0x12, 0x34}, true},
      {{0xFF, 0xF8, 0x00, 0x00, 0x00}, true},
      {{0xFF, 0xFA, 0x00}, true},
      {{0xFF, 0xFA, 0x00, 0x02, 0x00}, true},  // the 3-byte form to a chip of the 2-byte form
      {{0xFF, 0xFE, 0x04}, true},
      {{0xFF, 0xFE, 0x04, 0x02}, true},
      {{0xFF, 0xFE, 0x04, 0x01, 0x00}, true},
      {{0xFF, 0xFE, 0x42, 0x01}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "write " << testing::PrintToString(c.out));
    Bench bench;
    if (c.inFlashMode) {
      bench.EnterFlash();
      bench.Cmd(0x04);
    }
    bench.W({0xB6});  // a register selected before
    const std::string before = bench.pd->SaveState();
    EXPECT_EQ(bench.W(c.out).Status, I2cTransferStatus::FullTransfer);
    EXPECT_EQ(bench.pd->Refused(), 1u);
    EXPECT_EQ(bench.pd->SaveState(), before);
    Bytes in(2, 0xEE);
    bench.device->ReadPartial(in);
    EXPECT_EQ(in, (Bytes{0x00, 0x00}));
  }
}

TEST(PdControllerModel, AnUnknownFlashCommandLeavesAPageProgramRunning) {
  DeviceConfig config = DefaultDeviceConfig();
  config.Image.clear();
  Bench bench(config);
  bench.EnterFlash();
  bench.Cmd(0x04);
  bench.W({0xFF, 0xFA, 0x00, 0x02});
  bench.Cmd(0x16);
  bench.Cmd(0x42);
  bench.W({0xFF, 0xF7, 0xAA});
  EXPECT_EQ(bench.pd->Flash()[0x200], 0xAA);
  EXPECT_EQ(bench.pd->Refused(), 1u);
}

TEST(PdControllerModel, BuiltInImageIsVersion003) {
  const Bytes image = BuiltInImage();
  ASSERT_GT(image.size(), 0x1000u);
  EXPECT_EQ(Bytes(image.begin(), image.begin() + 3), (Bytes{0x02, 0xA0, 0x12}));
  const Bytes signature{'K', 'V', 'O', '4', '4', '7', '0', '-', 'P', 'D', 0x00, 0x03, '0', '.', '0', '3'};
  EXPECT_EQ(Bytes(image.begin() + 0x40, image.begin() + 0x50), signature);
  std::size_t blank = 0;
  for (std::size_t i = 0x50; i < image.size(); ++i) blank += image[i] == 0xFF;
  EXPECT_LT(blank, image.size() / 64);
}

}  // namespace
}  // namespace pd::sim::test
