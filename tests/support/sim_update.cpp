/*
 * Joins a simulated bus, a virtual clock and a capturing console into one environment and runs the
 * update there. The constructor adds the controller before the device on it and loads the image
 * through the tool's reader; Verdict and Ops then show what Run left behind.
 */
#include "tests/support/sim_update.h"

#include "flashtool/controller/operations.h"
#include "flashtool/i2c/connection.h"
#include "tests/support/transcript_text.h"

namespace pd::test {

SimUpdate::SimUpdate(sim::DeviceConfig config, std::vector<std::uint8_t> img)
    : image(std::move(img)), env{console, clock, bus, WorkingFolder(dir.path())}, run(env) {
  bus.AddController("I2C1");
  pd = &bus.AddDevice("I2C1", 0x40, std::move(config));
  device = OpenDevice(bus, 0x40, true);
  dir.WriteFile("image.bin", AsText(image));
  if (!ReadFirmwareImage(run.folder, "image.bin", run.firmware, console)) throw std::runtime_error("image not read");
  run.settings.DummyByte = 0xFF;
}

std::optional<std::string> SimUpdate::Run() {
  try {
    UpdateFlash(*device, run);
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

std::string SimUpdate::Verdict() const { return dir.Exists("LogResult.txt") ? dir.ReadFile("LogResult.txt") : "<none>"; }

std::vector<std::string> SimUpdate::Ops() const { return Requests(bus.Transcript()); }

std::vector<std::uint8_t> SimUpdate::ExpectedFlash() const {
  std::vector<std::uint8_t> flash = image;
  // Rounds up to whole 1024-byte blocks: 57,653 bytes become 57 blocks, or 58,368 bytes.
  flash.resize((image.size() + 1023) / 1024 * 1024, 0xFF);
  return flash;
}

}  // namespace pd::test
