// A bench ready to run: where its description comes from, and its clock, bus and transcript set
// up from it.
#include "flashtool/os/console.h"
#include "sim/bench.h"
#include "sim/bench_access.h"

namespace pd::sim {

SimBench::SimBench(BenchLayout layout, const WorkingFolder& folder) : layout_(std::move(layout)), folder_(folder) {
  if (layout_.Clock == ClockMode::Real) clock_ = std::make_unique<RealTimeClock>();
  else clock_ = std::make_unique<VirtualClock>();
  bus_ = std::make_unique<SimBus>(*clock_);
  bus_->KeepTranscript(false);  // a run's transcript goes to its file only
  // The folder is the bench: a device one process has open is in use to every other process
  // working on the same folder, as on a real bus.
  bus_->ShareDevices([folder = folder_](const std::string& controllerId, std::uint32_t address) {
    return ClaimDevice(folder, Format("i2c-sim %s 0x%X", controllerId.c_str(), address));
  });
  for (const ControllerLayout& c : layout_.Controllers) bus_->AddController(c.Name, c.Id, c.InUse);
  for (const DeviceLayout& d : layout_.Devices) {
    if (d.Replay) bus_->AddReplayDevice(d.Controller, d.Address, d.Replay);
    else bus_->AddDevice(d.Controller, d.Address, d.Config);
  }
  if (!layout_.Transcript.empty() && BenchFilesMustBeOwn()) {
    std::string reason;
    std::unique_ptr<TranscriptFile> file = OpenOwnTranscript(folder_.Resolve(layout_.Transcript), reason);
    if (!file) {
      throw BenchError(std::string(kBenchFileName) + ": cannot open the transcript file \"" + layout_.Transcript +
                       "\": " + reason);
    }
    bus_->AppendTranscriptTo(std::move(file));
  } else if (!layout_.Transcript.empty()) {
    if (!bus_->AppendTranscriptTo(folder_.Resolve(layout_.Transcript))) {
      throw BenchError(std::string(kBenchFileName) + ": cannot open the transcript file \"" + layout_.Transcript + "\"");
    }
  }
  LoadState();
}

SimBench::~SimBench() {
  if (saved_) return;
  try {
    SaveState();
  } catch (...) {
    // Nothing can be reported any more at this point.
  }
}

BenchLayout ReadBenchLayout(const WorkingFolder& folder) {
  if (BenchFilesMustBeOwn()) {
    // Run by root: only a bench of root's own, whatever the folder's owner put there.
    const std::filesystem::path file = folder.Resolve(kBenchFileName);
    if (!AnythingAt(file)) return DefaultBenchLayout();
    std::string reason;
    std::optional<std::string> text = ReadOwnFile(file, kMaxBenchFileSize + 1, reason);
    if (!text) throw BenchError(std::string(kBenchFileName) + ": cannot be read (" + reason + ")");
    if (text->size() > kMaxBenchFileSize) {
      throw BenchError(std::string(kBenchFileName) + ": more than any bench needs (at most " +
                       std::to_string(kMaxBenchFileSize >> 20) + " MB)");
    }
    return ParseBench(*text, kBenchFileName, folder);
  }
  if (!folder.Exists(kBenchFileName)) return DefaultBenchLayout();
  const std::optional<WholeFile> file = folder.ReadWhole(kBenchFileName, kMaxBenchFileSize);
  if (!file) throw BenchError(std::string(kBenchFileName) + ": cannot be read");
  if (file->size > kMaxBenchFileSize) {
    throw BenchError(std::string(kBenchFileName) + ": " + std::to_string(file->size) +
                     " bytes is more than any bench needs (at most " + std::to_string(kMaxBenchFileSize >> 20) + " MB)");
  }
  return ParseBench(file->bytes, kBenchFileName, folder);
}

std::unique_ptr<SimBench> LoadBench(const WorkingFolder& folder, std::optional<ClockMode> clock,
                                    const std::string& defaultState) {
  BenchLayout layout = ReadBenchLayout(folder);
  if (clock) layout.Clock = *clock;
  if (layout.State.empty()) layout.State = defaultState;
  return std::make_unique<SimBench>(std::move(layout), folder);
}

}  // namespace pd::sim

