// A full update written out as transfers, the way the flash tool drives the controller: it must
// leave the controller with the new image, its signature programmed, booted and answering
// version 00 04; the same script against a faulty controller shows what the fault does.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>

#include "tests/sim/sim_bench.h"
#include "tests/support/test_image.h"

namespace pd::sim::test {
namespace {

// An image of version 0.04 the size of the package's (57,653 bytes, 57 blocks).
// Only the reset vector, 02 B5 06; a counting body.
Bytes VersionFourImage() {
  pd::test::ImageLayout layout;
  layout.vectors = {{0x00, 0xB506}};
  layout.body = [](std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF); };
  return pd::test::TestImage(layout);
}

// The data-port prefix FF F7 followed by bytes [first, last).
Bytes DataWrite(Bytes::const_iterator first, Bytes::const_iterator last) {
  Bytes out(2 + static_cast<std::size_t>(last - first));
  out[0] = 0xFF;
  out[1] = 0xF7;
  std::copy(first, last, out.begin() + 2);
  return out;
}

struct Outcome {
  bool erased = false;
  bool programmed = false;
  bool verified = false;
  bool signatureWritten = false;
  bool readyAfterReset = false;
};

// The update on the wire. Chip 6D 27 00 00: data port FF F7, 2-byte address form.
Outcome ScriptedUpdate(I2cDevice& dev, Clock& clock, const Bytes& image) {
  auto W = [&](Bytes out) { dev.WritePartial(out); };
  auto WR = [&](Bytes out, std::size_t n) {
    Bytes in(n, 0x00);
    dev.WriteReadPartial(out, in);
    return in;
  };
  auto cmd = [&](std::uint8_t code) { W({0xFF, 0xFE, code, 0x01}); };
  auto prepare = [&] {
    cmd(0x04);
    cmd(0x09);
    clock.BusyWaitMicroseconds(500);
    return (WR({0xFF, 0xF7}, 1)[0] & 0x80) != 0;
  };
  auto finish = [&] {
    cmd(0x05);
    cmd(0x09);
    WR({0xFF, 0xF7}, 1);
  };
  auto address = [&](std::uint16_t page, std::uint8_t offset) {
    W({0xFF, 0xFA, offset, static_cast<std::uint8_t>(page & 0xFF)});
  };
  Outcome o;
  Bytes buffer(((image.size() + 1023) / 1024) * 1024, 0xFF);
  std::copy(image.begin(), image.end(), buffer.begin());
  const Bytes signature(buffer.begin() + 0x40, buffer.begin() + 0x50);
  std::fill(buffer.begin() + 0x40, buffer.begin() + 0x50, 0xFF);

  // Redriver parameters and hand-over.
  const Bytes redriver = WR({0xA0}, 6);
  if (redriver[0] != 0) {
    W({0x1E, 0x01});
    for (int i = 0; i < 6 && WR({0x1E}, 1)[0] != 0; ++i) {
    }
  }
  // TCPC exit, identification, flash mode.
  W({0xFF, 0xFE, 0x5A, 0xA5});
  W({0xFE, 0x5A, 0xA5});
  clock.SleepMilliseconds(5);
  WR({0xFF, 0xC0}, 4);
  W({0xFF, 0xF8, 0xA5, 0x5A});
  // Erase.
  if (prepare()) {
    cmd(0x07);
    for (int polls = 0; (WR({0xFF, 0xFF}, 1)[0] & 0x10) && polls < 100'000; ++polls) {
    }
    finish();
    o.erased = true;
  }
  // Program.
  o.programmed = o.erased;
  for (std::size_t page = 0; o.programmed && page < buffer.size() / 256; ++page) {
    if (!prepare()) {
      o.programmed = false;
      break;
    }
    address(static_cast<std::uint16_t>(page), 0);
    cmd(0x16);
    for (std::size_t half = 0; half < 2; ++half) {
      const auto chunk = buffer.begin() + static_cast<std::ptrdiff_t>(page * 256 + half * 128);
      W(DataWrite(chunk, chunk + 128));
    }
    finish();
  }
  // Verify.
  o.verified = o.programmed;
  for (std::size_t page = 0; o.programmed && page < buffer.size() / 256; ++page) {
    address(static_cast<std::uint16_t>(page), 0);
    cmd(0x13);
    clock.BusyWaitMicroseconds(500);
    const Bytes data = WR({0xFF, 0xF7}, 256);
    if (!std::equal(data.begin(), data.end(), buffer.begin() + page * 256)) o.verified = false;
  }
  // Signature.
  if (o.verified && prepare()) {
    address(0, 0x40);
    cmd(0x16);
    W(DataWrite(signature.begin(), signature.end()));
    finish();
    o.signatureWritten = true;
  }
  // Leave flash mode, reset, wait for the firmware, write the parameters back.
  W({0xFF, 0xF8, 0x00, 0x00});
  const std::uint8_t v = WR({0xFF, 0xD3}, 1)[0];
  W({0xFF, 0xD3, static_cast<std::uint8_t>(v | 0x10)});
  W({0xFF, 0xD1, 0x01});
  clock.SleepMilliseconds(200);
  for (int i = 0; i < 50; ++i) {
    if (WR({0x1A}, 1)[0] == 0x5A) {
      o.readyAfterReset = true;
      break;
    }
    clock.SleepMilliseconds(100);
  }
  W({0xA0, redriver[0], redriver[1], redriver[2], redriver[3], redriver[4], redriver[5]});
  return o;
}

TEST(ScriptedUpdate, ReachesSignatureBootAndVersion0004) {
  Bench bench;
  const Bytes image = VersionFourImage();
  const std::clock_t cpuBefore = std::clock();
  const Outcome o = ScriptedUpdate(*bench.device, bench.clock, image);
  const double cpuSeconds = static_cast<double>(std::clock() - cpuBefore) / CLOCKS_PER_SEC;
  EXPECT_TRUE(o.erased && o.programmed && o.verified);
  EXPECT_TRUE(o.signatureWritten);
  EXPECT_TRUE(o.readyAfterReset);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), bench.pd->Flash().begin()));
  EXPECT_EQ(bench.pd->Flash()[57'653], 0xFF);
  EXPECT_TRUE(bench.pd->RunsFirmware());
  EXPECT_EQ(bench.WR({0xB6}, 2), (Bytes{0x00, 0x04}));
  EXPECT_EQ(bench.pd->Redriver(), (std::array<std::uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // On a 400 kHz wire: 228 pages programmed at 2740 clock periods + 500 us each (7.35 ms),
  // 228 pages read at 2437 periods + 500 us (6.59 ms), 80 ms of erase, 300 ms until the
  // firmware is back: about 3.57 s. The model itself needs a small part of a second of
  // processor time for it.
  const std::uint64_t wireMs = bench.clock.NowNanoseconds() / 1'000'000;
  EXPECT_GT(wireMs, 3'500u);
  EXPECT_LT(wireMs, 3'650u);
  EXPECT_LT(cpuSeconds, 1.0);
  RecordProperty("wire_ms", std::to_string(wireMs));
  RecordProperty("cpu_ms", std::to_string(static_cast<int>(cpuSeconds * 1000)));
}

TEST(ScriptedUpdate, FaultsShowTheirEffect) {
  const Bytes image = VersionFourImage();
  {
    SCOPED_TRACE("a stuck bit fails the verify: no signature, the controller stays in its loader");
    DeviceConfig config = DefaultDeviceConfig();
    config.Faults.push_back(Fault::Stuck(0x2345, 0x04));
    Bench bench(config);
    ASSERT_EQ(image[0x2345] & 0x04, 0x04);
    const Outcome o = ScriptedUpdate(*bench.device, bench.clock, image);
    EXPECT_TRUE(o.programmed);
    EXPECT_FALSE(o.verified);
    EXPECT_FALSE(o.signatureWritten);
    EXPECT_FALSE(o.readyAfterReset);
    EXPECT_TRUE(bench.pd->InLoader());
    EXPECT_EQ(Bytes(bench.pd->Flash().begin() + 0x40, bench.pd->Flash().begin() + 0x50), Bytes(16, 0xFF));
    EXPECT_EQ(bench.WR({0xB6}, 2), (Bytes{0x00, 0x00}));
  }
  {
    SCOPED_TRACE("not ready before the erase: nothing is erased, the old firmware boots again");
    DeviceConfig config = DefaultDeviceConfig();
    config.Faults.push_back(Fault::NotReadyAt(1));
    Bench bench(config);
    const Outcome o = ScriptedUpdate(*bench.device, bench.clock, image);
    EXPECT_FALSE(o.erased);
    EXPECT_EQ(bench.pd->ChipErases(), 0u);
    EXPECT_TRUE(o.readyAfterReset);
    EXPECT_EQ(bench.WR({0xB6}, 2), (Bytes{0x00, 0x03}));
  }
  {
    SCOPED_TRACE("power lost during programming: the flash holds a partial image and no signature");
    DeviceConfig config = DefaultDeviceConfig();
    config.Faults.push_back(Fault::PowerLossAt(2000));
    Bench bench(config);
    ScriptedUpdate(*bench.device, bench.clock, image);
    EXPECT_FALSE(bench.pd->Powered());
    const auto& flash = bench.pd->Flash();
    EXPECT_EQ(Bytes(flash.begin() + 0x40, flash.begin() + 0x50), Bytes(16, 0xFF));
    EXPECT_EQ(flash[0x100], image[0x100]);
    EXPECT_EQ(flash[57'000], 0xFF);
    // Power back with that flash: the controller stays in its loader, and the update simply
    // runs again.
    DeviceConfig next = DefaultDeviceConfig();
    next.Image = flash;
    Bench after(next);
    EXPECT_TRUE(after.pd->InLoader());
    const Outcome o = ScriptedUpdate(*after.device, after.clock, image);
    EXPECT_TRUE(o.signatureWritten);
    EXPECT_TRUE(o.readyAfterReset);
    EXPECT_EQ(after.WR({0xB6}, 2), (Bytes{0x00, 0x04}));
  }
  {
    SCOPED_TRACE("firmware never reports ready: the parameter write-back reaches a firmware that serves");
    DeviceConfig config = DefaultDeviceConfig();
    config.Faults.push_back(Fault::Simple(FaultKind::NoRestart));
    Bench bench(config);
    const Outcome o = ScriptedUpdate(*bench.device, bench.clock, image);
    EXPECT_TRUE(o.signatureWritten);
    EXPECT_FALSE(o.readyAfterReset);
    EXPECT_EQ(bench.WR({0xB6}, 2), (Bytes{0x00, 0x04}));
    EXPECT_EQ(bench.pd->Redriver(), (std::array<std::uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  }
}

}  // namespace
}  // namespace pd::sim::test
