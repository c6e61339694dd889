// The tool's full update on the virtual PD controller, as the package runs it (dummy byte FF,
// redriver parameters kept across the update): it must leave the controller with the new image,
// its signature programmed, booted and answering version 00 04; the same update against a faulty
// controller shows what the fault does.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/sim_update.h"
#include "tests/support/test_image.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// An image of version 0.04 the size of the package's (57,653 bytes, 57 blocks): only the reset
// vector 02 B5 06, a counting body.
Bytes VersionFourImage() {
  ImageLayout layout;
  layout.vectors = {{0x00, 0xB506}};
  layout.body = [](std::size_t i) { return static_cast<std::uint8_t>((i * 7 + i / 256) & 0xFF); };
  return TestImage(layout);
}

// How far the update got, as the console, the wire and the controller show it.
struct Outcome {
  bool erased = false;
  bool programmed = false;  // every page given its program command
  bool verified = false;
  bool signatureWritten = false;
  bool readyAfterReset = false;  // the restarted firmware read as running
};

Outcome Update(SimUpdate& u) {
  u.run.settings.ReDriverSet = true;
  u.Run();
  const std::string& out = u.console.out;
  const std::vector<std::string> ops = u.Ops();
  std::size_t pagesProgrammed = 0;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    if (ops[i] == "W FF FE 16 01" && ops[i - 1].rfind("W FF FA 00 ", 0) == 0) ++pagesProgrammed;
  }
  Outcome o;
  o.erased = out.find("Erase All OK!\n") != std::string::npos;
  o.programmed = pagesProgrammed == static_cast<std::size_t>(u.run.firmware.PaddedLength()) / 256;
  o.verified = o.programmed && out.find("Verify     :") != std::string::npos && out.find("Verify fail") == std::string::npos;
  o.signatureWritten = out.find("Programming signature!!\n") != std::string::npos &&
                       out.find("Programming signature Fail!!") == std::string::npos;
  o.readyAfterReset = std::any_of(u.bus.Transcript().begin(), u.bus.Transcript().end(), [](const std::string& line) {
    const TranscriptTransfer t = TransferOf(line);
    return t.Kind == I2cTransferKind::WriteRead && t.Out == Bytes{0x1A} && t.In == Bytes{0x5A};
  });
  return o;
}

// The version the running firmware answers.
Bytes Version(SimUpdate& u) {
  Bytes in(2, 0xEE);
  u.device->WriteReadPartial(Bytes{0xB6}, in);
  return in;
}

TEST(ScriptedUpdate, ReachesSignatureBootAndVersion0004) {
  const Bytes image = VersionFourImage();
  SimUpdate u(sim::DefaultDeviceConfig(), image);
  const Outcome o = Update(u);
  EXPECT_TRUE(o.erased && o.programmed && o.verified);
  EXPECT_TRUE(o.signatureWritten);
  EXPECT_TRUE(o.readyAfterReset);
  EXPECT_TRUE(std::equal(image.begin(), image.end(), u.pd->Flash().begin()));
  EXPECT_EQ(u.pd->Flash()[57'653], 0xFF);
  EXPECT_TRUE(u.pd->RunsFirmware());
  EXPECT_EQ(Version(u), (Bytes{0x00, 0x04}));
  EXPECT_EQ(u.pd->Redriver(), (std::array<std::uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  // On a 400 kHz wire: 228 pages programmed at 2740 clock periods + 500 us each (7.35 ms),
  // 228 pages read at 2437 periods + 500 us (6.59 ms), 80 ms of erase, 300 ms until the
  // firmware is back: about 3.57 s. (The processor time it takes is the update benchmark's.)
  const std::uint64_t wireMs = u.clock.NowNanoseconds() / 1'000'000;
  EXPECT_GT(wireMs, 3'500u);
  EXPECT_LT(wireMs, 3'650u);
  RecordProperty("wire_ms", std::to_string(wireMs));
}

TEST(ScriptedUpdate, FaultsShowTheirEffect) {
  const Bytes image = VersionFourImage();
  {
    SCOPED_TRACE("a stuck bit fails the verify: no signature, the controller stays in its loader");
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    config.Faults.push_back(sim::Fault::Stuck(0x2345, 0x04));
    SimUpdate u(config, image);
    ASSERT_EQ(image[0x2345] & 0x04, 0x04);
    const Outcome o = Update(u);
    EXPECT_TRUE(o.programmed);
    EXPECT_FALSE(o.verified);
    EXPECT_FALSE(o.signatureWritten);
    EXPECT_FALSE(o.readyAfterReset);
    EXPECT_TRUE(u.pd->InLoader());
    EXPECT_EQ(Bytes(u.pd->Flash().begin() + 0x40, u.pd->Flash().begin() + 0x50), Bytes(16, 0xFF));
    EXPECT_EQ(Version(u), (Bytes{0x00, 0x00}));
  }
  {
    SCOPED_TRACE("not ready before the erase: nothing is erased, the old firmware boots again");
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    config.Faults.push_back(sim::Fault::NotReadyAt(1));
    SimUpdate u(config, image);
    const Outcome o = Update(u);
    EXPECT_FALSE(o.erased);
    EXPECT_EQ(u.pd->ChipErases(), 0u);
    EXPECT_TRUE(o.readyAfterReset);
    EXPECT_EQ(Version(u), (Bytes{0x00, 0x03}));
  }
  {
    SCOPED_TRACE("power lost during programming: the flash holds a partial image and no signature");
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    config.Faults.push_back(sim::Fault::PowerLossAt(2000));
    SimUpdate u(config, image);
    Update(u);
    EXPECT_FALSE(u.pd->Powered());
    const auto& flash = u.pd->Flash();
    EXPECT_EQ(Bytes(flash.begin() + 0x40, flash.begin() + 0x50), Bytes(16, 0xFF));
    EXPECT_EQ(flash[0x100], image[0x100]);
    EXPECT_EQ(flash[57'000], 0xFF);
    // Power back with that flash: the controller stays in its loader, and the update simply
    // runs again.
    sim::DeviceConfig next = sim::DefaultDeviceConfig();
    next.Image = flash;
    SimUpdate after(next, image);
    EXPECT_TRUE(after.pd->InLoader());
    const Outcome o = Update(after);
    EXPECT_TRUE(o.signatureWritten);
    EXPECT_TRUE(o.readyAfterReset);
    EXPECT_EQ(Version(after), (Bytes{0x00, 0x04}));
  }
  {
    SCOPED_TRACE("firmware never reports ready: the parameter write-back reaches a firmware that serves");
    sim::DeviceConfig config = sim::DefaultDeviceConfig();
    config.Faults.push_back(sim::Fault::Simple(sim::FaultKind::NoRestart));
    SimUpdate u(config, image);
    const Outcome o = Update(u);
    EXPECT_TRUE(o.signatureWritten);
    EXPECT_FALSE(o.readyAfterReset);
    EXPECT_EQ(Version(u), (Bytes{0x00, 0x04}));
    EXPECT_EQ(u.pd->Redriver(), (std::array<std::uint8_t, 6>{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  }
}

}  // namespace
}  // namespace pd::test
