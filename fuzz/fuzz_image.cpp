// The firmware image reader, and the full update of what it read on the virtual PD controller:
// the input is the image file.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "flashtool/controller/operations.h"
#include "flashtool/i2c/connection.h"
#include "flashtool/image/firmware_image.h"
#include "flashtool/run/run.h"
#include "fuzz/scratch.h"
#include "tests/support/capturing_console.h"
#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pd;
  fuzz::WriteScratchFile("image.bin", fuzz::AsText(data, size));
  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  bus.KeepTranscript(false);
  sim::PdController& pd = sim::AddDefaultBench(bus);
  CapturingConsole console;
  const Environment env{console, clock, bus, WorkingFolder(fuzz::ScratchFolder())};
  RunContext run(env);
  if (!ReadFirmwareImage(run.folder, "image.bin", run.firmware, console)) return 0;
  // The buffer is the file padded with FF to whole blocks, its signature field set aside.
  if (run.firmware.Bytes.size() % 1024 != 0 || run.firmware.Bytes.size() < size) __builtin_trap();
  std::unique_ptr<I2cDevice> device = OpenDevice(bus, 0x40, true);
  UpdateFlash(*device, run);
  // A PASS only with the file in the flash.
  const std::optional<std::string> verdict = run.folder.Read("LogResult.txt", 64);
  if (verdict && *verdict == "PASS\r\n" && !std::equal(data, data + size, pd.Flash().begin())) __builtin_trap();
  return 0;
}
