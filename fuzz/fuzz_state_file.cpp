// The simulated bench's state file: the input is the file, read by a bench of two small devices.
// A state that loads is saved again, and that must load to the same state.
#include <cstdint>
#include <string>

#include "fuzz/scratch.h"
#include "sim/sim.h"

namespace {

constexpr const char* kBench =
    "[sim]\n"
    "state = pd-state.bin\n"
    "[controller I2C1]\n"
    "[device I2C1 0x40]\n"
    "flash-size = 256\n"
    "image = old.bin\n"
    "[device I2C1 0x41]\n"
    "flash-size = 512\n"
    "image = old.bin\n";

std::string Saved() { return pd::WorkingFolder(pd::fuzz::ScratchFolder()).Read("pd-state.bin", 1 << 20).value_or(""); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pd;
  static const bool benchWritten = [] {
    fuzz::WriteScratchFile("old.bin", std::string(100, '\x11'));
    fuzz::WriteScratchFile(sim::kBenchFileName, kBench);
    return true;
  }();
  (void)benchWritten;
  fuzz::WriteScratchFile("pd-state.bin", fuzz::AsText(data, size));
  const WorkingFolder folder(fuzz::ScratchFolder());
  try {
    sim::LoadBench(folder)->SaveState();
  } catch (const sim::BenchError&) {
    return 0;
  }
  const std::string first = Saved();
  sim::LoadBench(folder)->SaveState();
  if (Saved() != first) __builtin_trap();
  return 0;
}
