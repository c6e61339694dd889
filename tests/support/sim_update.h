// A full update against the virtual PD controller: the image in a temporary folder, read by the
// tool's image reader, the tool's update run on the model on virtual time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flashtool/run/run.h"
#include "sim/sim.h"
#include "tests/support/capturing_console.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"

namespace pd::test {

struct SimUpdate {
  explicit SimUpdate(sim::DeviceConfig config = sim::DefaultDeviceConfig(),
                     std::vector<std::uint8_t> image = PackageLikeImage());

  // UpdateFlash on the device; what it raised, if anything, is given back.
  std::optional<std::string> Run();
  // LogResult.txt as bytes, or "<none>".
  std::string Verdict() const;
  // What the tool asked for in each transcript line: "W FF FE 5A A5", "WR FF C0 / 4".
  std::vector<std::string> Ops() const;
  // The flash as the image with its signature, padded to whole blocks, should leave it.
  std::vector<std::uint8_t> ExpectedFlash() const;

  std::vector<std::uint8_t> image;
  TempDir dir;
  sim::VirtualClock clock;
  sim::SimBus bus{clock};
  sim::PdController* pd = nullptr;
  CapturingConsole console;
  Environment env;
  RunContext run;
  std::unique_ptr<I2cDevice> device;
};

}  // namespace pd::test
