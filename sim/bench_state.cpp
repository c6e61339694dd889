// The state file of a bench: a tag line, then per device a line "<controller> <address> <length>"
// and that many bytes of the device's state.
#include <charconv>
#include <cstdio>
#include <map>

#include "sim/bench.h"
#include "sim/bench_access.h"
#include "sim/bench_words.h"

namespace pd::sim {
namespace {

constexpr std::string_view kStateFileTag = "PDSIM-BENCH-STATE-1\n";

std::string DeviceKey(const std::string& controller, std::uint32_t address) {
  return controller + " " + std::to_string(address);
}

}  // namespace

void SimBench::LoadState() {
  if (layout_.State.empty()) return;
  // Run by root, a link under the name counts as something there, whatever it leads to.
  if (!(BenchFilesMustBeOwn() ? AnythingAt(folder_.Resolve(layout_.State)) : folder_.Exists(layout_.State))) return;
  const std::string& name = layout_.State;
  auto fail = [&](const std::string& problem) -> void {
    throw BenchError(name + ": " + problem + "; delete the file to start from the bench as " + kBenchFileName + " describes it");
  };
  // No state file of this bench is larger than its devices' states with their lines.
  std::size_t limit = kStateFileTag.size();
  bus_->ForEachDevice([&](const std::string& controller, std::uint32_t address, PdController& device) {
    limit += DeviceKey(controller, address).size() + 1 + 20 + 1 + device.SaveState().size();
  });
  std::optional<std::string> bytes;
  if (BenchFilesMustBeOwn()) {
    std::string reason;
    bytes = ReadOwnFile(folder_.Resolve(name), limit + 1, reason);
    if (!bytes) fail("cannot be read (" + reason + ")");
    if (bytes->size() > limit) fail("is larger than any state of this bench (another flash-size?)");
  } else {
    std::optional<WholeFile> file = folder_.ReadWhole(name, limit);
    if (!file) fail("cannot be read");
    if (file->size > limit) fail("is larger than any state of this bench (another flash-size?)");
    bytes = std::move(file->bytes);
  }
  std::string_view rest = *bytes;
  if (rest.substr(0, kStateFileTag.size()) != kStateFileTag) fail("is not a state file of the simulated bench");
  rest.remove_prefix(kStateFileTag.size());
  std::map<std::string, std::string_view> states;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    if (nl == std::string_view::npos) fail("is cut short");
    // The length is the last word: a controller's name may hold blanks, taken as one blank
    // between words as in the bench file ("Bus A 64 65583").
    const std::vector<std::string> w = Words(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
    std::size_t length = 0;
    if (w.size() < 3 || std::from_chars(w.back().data(), w.back().data() + w.back().size(), length).ec != std::errc() ||
        length > rest.size()) {
      fail("is damaged");
    }
    states[JoinWords(w, 0, w.size() - 1)] = rest.substr(0, length);
    rest.remove_prefix(length);
  }
  bus_->ForEachDevice([&](const std::string& controller, std::uint32_t address, PdController& device) {
    auto it = states.find(DeviceKey(controller, address));
    if (it == states.end()) return;  // a device new to the bench starts as configured
    if (!device.LoadState(it->second)) {
      char where[64];
      std::snprintf(where, sizeof where, "0x%X", static_cast<unsigned>(address));
      fail("holds a state that does not fit [device " + controller + " " + where + "] (another flash-size?)");
    }
  });
}

void SimBench::SaveState() {
  if (layout_.State.empty()) return;
  std::string bytes(kStateFileTag);
  bus_->ForEachDevice([&](const std::string& controller, std::uint32_t address, PdController& device) {
    const std::string state = device.SaveState();
    bytes += DeviceKey(controller, address) + " " + std::to_string(state.size()) + "\n";
    bytes += state;
  });
  std::string reason;
  const bool written = BenchFilesMustBeOwn() ? WriteOwnFile(folder_.Resolve(layout_.State), bytes, reason)
                                             : folder_.Write(layout_.State, bytes);
  if (!written) {
    throw BenchError(layout_.State + ": cannot be written" + (reason.empty() ? "" : " (" + reason + ")") +
                     "; the state of this run is lost");
  }
  saved_ = true;
}

}  // namespace pd::sim
