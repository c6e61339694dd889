// The simulated bench's i2c-sim.ini: the input is the file. The folder also holds "old.bin" for
// `image =`. A file with a '/' is skipped: transcript and state files are written where it says,
// and the fuzzer is not to write outside its folder. A bench that loads is enumerated and every
// device asked for its version, then saved. The file is also explained as a recording, as
// "-explain" reads one.
#include <cstdint>
#include <string>
#include <vector>

#include "flashtool/app/entry.h"
#include "fuzz/scratch.h"
#include "sim/sim.h"
#include "tests/support/capturing_console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pd;
  const std::string_view text = fuzz::AsText(data, size);
  if (text.find('/') != std::string_view::npos) return 0;
  // Afresh for every input: a transcript may have been appended to any file, "old.bin" included.
  fuzz::ClearScratch();
  fuzz::WriteScratchFile("old.bin", std::string(300, '\x5A'));
  fuzz::WriteScratchFile(sim::kBenchFileName, text);
  const WorkingFolder folder(fuzz::ScratchFolder());
  CapturingConsole console;
  ExplainCommand({"KVOZEROvu", "-explain", sim::kBenchFileName}, console, folder);
  std::unique_ptr<sim::SimBench> bench;
  try {
    bench = sim::LoadBench(folder);
  } catch (const sim::BenchError&) {
    return 0;
  }
  sim::SimBus& bus = bench->Bus();
  for (const I2cControllerInfo& controller : bus.FindAll(std::nullopt)) {
    I2cConnectionSettings settings;
    settings.SlaveAddress = 0x40;
    std::uint8_t version[2] = {};
    const std::uint8_t reg = 0xB6;
    try {
      // The opening itself may be refused: a recording that opened another address or speed, or
      // one whose opening failed.
      std::unique_ptr<I2cDevice> device = bus.FromId(controller.Id, settings);
      if (!device) continue;
      device->WriteReadPartial(std::span(&reg, 1), version);
    } catch (const PlatformException&) {
      // a `throw` fault, or a recorded failed opening
    } catch (const sim::ReplayError&) {
      // a recording (the bench file itself, say) that has no such transfer or opening
    }
  }
  try {
    bench->SaveState();
  } catch (const sim::BenchError&) {
  }
  return 0;
}
