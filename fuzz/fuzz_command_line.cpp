// The flash tool's entry on the default simulated bench: the input is its arguments, one a line.
// The folder holds a firmware image "fw.bin" for W. Arguments with a '/' are skipped: the tool
// writes the files it is told to, and the fuzzer is not to write outside its folder.
#include <cstdint>
#include <string>
#include <vector>

#include "flashtool/app/entry.h"
#include "fuzz/scratch.h"
#include "tests/support/capturing_console.h"
#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pd;
  static const std::string image = [] {
    const std::vector<std::uint8_t> bytes = sim::BuiltInImage();
    return std::string(bytes.begin(), bytes.end());
  }();

  constexpr std::size_t kMaxArgs = 12;
  std::vector<std::string> args{"KVOZEROvu"};
  const std::string_view text = fuzz::AsText(data, size);
  if (!text.empty()) {
    std::size_t from = 0;
    while (args.size() <= kMaxArgs) {
      const std::size_t end = text.find('\n', from);
      args.emplace_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
      if (end == std::string_view::npos) break;
      from = end + 1;
    }
  }
  for (const std::string& a : args) {
    if (a.find('/') != std::string::npos) return 0;
  }

  // Afresh for every input: a run may have written any file, "fw.bin" included.
  fuzz::ClearScratch();
  fuzz::WriteScratchFile("fw.bin", image);
  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  bus.KeepTranscript(false);
  sim::AddDefaultBench(bus);
  CapturingConsole console;
  const Environment env{console, clock, bus, WorkingFolder(fuzz::ScratchFolder())};
  ToolMain(args, env);
  return 0;
}
