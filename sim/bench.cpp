/*
 * Builds the default bench in two forms: live, as a controller and device added to a SimBus, and
 * as a BenchLayout description. Both take the device from DefaultDeviceConfig, which puts the
 * generated image into an otherwise default DeviceConfig, so the two must be changed together.
 */
#include "sim/bench.h"

#include <string_view>

namespace pd::sim {

// Starts from all FF, so the gaps between the jumps need no writing. The tag takes 10 + 2 + 4 = 16
// bytes from 0x40 and so ends where the body starts, at 0x50.
std::vector<std::uint8_t> BuiltInImage() {
  constexpr std::size_t kLength = 54'321;
  std::vector<std::uint8_t> image(kLength, 0xFF);
  // Long jumps: reset, then the five interrupt vectors.
  const std::uint16_t targets[] = {0xA012, 0x0E40, 0x0F8C, 0x1104, 0x12A0, 0x13F6};
  const std::size_t vectors[] = {0x00, 0x03, 0x0B, 0x13, 0x1B, 0x23};
  for (std::size_t i = 0; i < 6; ++i) {
    image[vectors[i]] = 0x02;
    image[vectors[i] + 1] = static_cast<std::uint8_t>(targets[i] >> 8);
    image[vectors[i] + 2] = static_cast<std::uint8_t>(targets[i] & 0xFF);
  }
  constexpr std::string_view kTag = "KVO4470-PD";
  std::size_t at = 0x40;
  for (char c : kTag) image[at++] = static_cast<std::uint8_t>(c);
  image[at++] = 0x00;
  image[at++] = 0x03;
  for (char c : std::string_view("0.03")) image[at++] = static_cast<std::uint8_t>(c);
  // Body: a fixed pseudo-random sequence, so every page has something to program and verify.
  std::uint32_t x = 0x2545F491u;
  // Xorshift needs a nonzero state; the fixed seed makes repeated calls return equal images.
  for (std::size_t i = 0x50; i < kLength; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    image[i] = static_cast<std::uint8_t>(x >> 11);
  }
  return image;
}

DeviceConfig DefaultDeviceConfig() {
  DeviceConfig config;
  config.Image = BuiltInImage();
  return config;
}

PdController& AddDefaultBench(SimBus& bus) {
  bus.AddController("I2C1");
  return bus.AddDevice("I2C1", 0x40, DefaultDeviceConfig());
}

BenchLayout DefaultBenchLayout() {
  BenchLayout layout;
  layout.Controllers.push_back(ControllerLayout{"I2C1", {}, {}});
  layout.Devices.push_back(DeviceLayout{"I2C1", 0x40, DefaultDeviceConfig(), nullptr});
  return layout;
}

}  // namespace pd::sim
