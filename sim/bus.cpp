#include "sim/bus.h"

#include <stdexcept>

#include "flashtool/i2c/recording.h"
#include "sim/faulty.h"
#include "sim/replay.h"

namespace pd::sim {
namespace {

struct Slot {
  std::unique_ptr<PdController> model;  // null where a recording answers
  std::shared_ptr<const Recording> replay;
  std::size_t replayed = 0;  // steps of the recording answered so far
  std::uint32_t transfers = 0;  // where a recording answers; a model's count is its faults'
  std::shared_ptr<TransferFaults> faults;  // in front of the model
};

struct ControllerEntry {
  std::string name;
  std::string id;
  // Addresses that FromId refuses to open, whether or not a slot exists there.
  std::set<std::uint32_t> inUse;
  std::map<std::uint32_t, Slot> slots;
  // Addresses open from this bus, each with its claim on the device among the processes that
  // share the bench (null where the bus does not share it).
  std::map<std::uint32_t, std::shared_ptr<void>> open;
};

// The recording a run opening `address` on the controller replays: the one answering there, or,
// where nothing answers, that of the controller's first device (a run at a wrong address is no
// replay either). Null where a model answers.
const Recording* ReplayedAt(const ControllerEntry& controller, std::uint32_t address) {
  if (controller.slots.empty()) return nullptr;
  const auto at = controller.slots.find(address);
  // The map is ordered by address, so the fallback is the lowest address, not the device added
  // first: with 0x21 added before 0x20, a run at 0x30 is held to the recording at 0x20.
  return (at != controller.slots.end() ? at->second : controller.slots.begin()->second).replay.get();
}

// The bus's own transcript: lines kept in memory for tests, and the transcript file of a bench.
class BusTranscript final : public TranscriptSink {
 public:
  // With keep off and no file open there is nowhere for a line to go, and Append drops it.
  bool Active() const override { return keep || file; }
  void Append(const std::string& line) override {
    if (file) file->Append(line);
    if (keep) lines.push_back(line);
  }

  std::vector<std::string> lines;
  bool keep = true;
  std::unique_ptr<TranscriptFile> file;
};

}  // namespace

struct SimBus::Core {
  explicit Core(SimClock& c) : clock(c) {}

  SimClock& clock;
  // Entries are appended and never removed, so open devices refer to them by index. A pointer from
  // ByName may dangle after the next AddController, which can move the vector's storage.
  std::vector<ControllerEntry> controllers;
  std::shared_ptr<BusTranscript> transcript = std::make_shared<BusTranscript>();
  // Empty until ShareDevices is called; FromId then skips the claim.
  SimBus::DeviceClaim claim;

  ControllerEntry* ByName(const std::string& name) {
    for (ControllerEntry& c : controllers) {
      if (c.name == name) return &c;
    }
    return nullptr;
  }

  // The model's side of a transfer at `address`, behind the fault layer: the model takes the
  // bytes at the instants the bus-time model gives; where no model with power answers, the
  // address is not acknowledged. The bus time passes after the fault layer has answered.
  I2cTransferResult Reach(ControllerEntry& controller, std::uint32_t address, I2cBusSpeed speed,
                          I2cTransferKind kind, std::span<const std::uint8_t> out, std::span<std::uint8_t> in);
  // Where a recording answers: the clock moved on to the next recorded transfer's start when the
  // run reaches it sooner.
  void FollowRecordedTime(ControllerEntry& controller, std::uint32_t address) {
    auto it = controller.slots.find(address);
    if (it == controller.slots.end() || !it->second.replay) return;
    const Slot& slot = it->second;
    if (slot.replayed >= slot.replay->Steps.size()) return;
    const std::uint64_t recordedNs = slot.replay->Steps[slot.replayed].Transfer.Microseconds * 1000;
    const std::uint64_t now = clock.NowNanoseconds();
    if (recordedNs > now) clock.PassBusTime(recordedNs - now);
  }
  // The next transfer of a recorded run, answered as recorded.
  I2cTransferResult Replay(Slot& slot, I2cBusSpeed speed, I2cTransferKind kind, std::span<const std::uint8_t> out,
                           std::span<std::uint8_t> in);
};

I2cTransferResult SimBus::Core::Reach(ControllerEntry& controller, std::uint32_t address, I2cBusSpeed speed,
                                      I2cTransferKind kind, std::span<const std::uint8_t> out,
                                      std::span<std::uint8_t> in) {
  I2cTransferResult result;
  const auto slot = controller.slots.find(address);
  PdController* model = slot == controller.slots.end() ? nullptr : slot->second.model.get();
  if (!model || !model->Powered()) {
    result.Status = I2cTransferStatus::SlaveAddressNotAcknowledged;
    return result;
  }
  // The write takes effect when its last byte is acknowledged, the read begins once its address
  // byte is: either way the periods of the transfer without its read bytes, less the stop.
  const std::uint64_t start = clock.NowNanoseconds();
  const std::uint64_t period = 1'000'000'000ull / BusSpeedHz(speed);
  if (kind != I2cTransferKind::Read) {
    model->Write(out, start + (TransferPeriods(I2cTransferKind::Write, out.size(), 0) - 1) * period);
  }
  if (kind != I2cTransferKind::Write) model->Read(in, start + (TransferPeriods(kind, out.size(), 0) - 1) * period);
  result.BytesTransferred = static_cast<std::uint32_t>(out.size() + in.size());
  return result;
}

I2cTransferResult SimBus::Core::Replay(Slot& slot, I2cBusSpeed speed, I2cTransferKind kind,
                                       std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  const Recording& recording = *slot.replay;
  const std::string sent = FormatRequest(kind, out, in.size());
  if (slot.replayed >= recording.Steps.size()) {
    throw ReplayError(recording.Name + ", line " + std::to_string(recording.EndLine) +
                      ": the recorded run has ended, and the run sent one more transfer: " + sent);
  }
  const Recording::Step& step = recording.Steps[slot.replayed];
  const TranscriptTransfer& t = step.Transfer;
  // The run must ask for exactly what was recorded: same kind, same read length, same written
  // bytes. The four-iterator form of equal also fails on differing lengths, so a shorter write
  // that matches so far is still a mismatch.
  if (t.Kind != kind || t.ReadCount != in.size() || !std::equal(out.begin(), out.end(), t.Out.begin(), t.Out.end())) {
    throw ReplayError(recording.Name + ", line " + std::to_string(step.Line) + ": the run sent " + sent +
                      ", the recording has " + FormatRequest(t.Kind, t.Out, t.ReadCount));
  }
  // Moved on before the recorded exception is thrown, so that a retry gets the following step and
  // not the same failure again. A mismatch above leaves the position where it was.
  ++slot.replayed;
  if (t.Threw) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(t.Code));
    throw PlatformException(t.Code, t.Message.empty() ? std::string("the recorded platform call failed with ") + code
                                                      : t.Message);
  }
  // Needs a recorded In no longer than ReadCount, which the check above matched to the caller's
  // buffer. After a shorter one the rest of the buffer is left untouched.
  std::copy(t.In.begin(), t.In.end(), in.begin());
  clock.PassBusTime(TransferTimeNs(kind, out.size(), in.size(), t.Result, speed));
  return t.Result;
}

namespace {

// The model's side of one address, as a device the fault layer can stand in front of.
class ModelPort final : public I2cDevice {
 public:
  ModelPort(std::shared_ptr<SimBus::Core> core, std::size_t controller, const I2cConnectionSettings& settings)
      : I2cDevice(core->controllers[controller].id, settings), core_(std::move(core)), controller_(controller) {}

 private:
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in) override {
    const I2cConnectionSettings& settings = ConnectionSettings();
    return core_->Reach(core_->controllers[controller_], settings.SlaveAddress, settings.BusSpeed, kind, out, in);
  }

  std::shared_ptr<SimBus::Core> core_;
  std::size_t controller_;
};

// A device opened on the bus: the recording answering at its address, or the model behind its
// transfer faults; each transfer holds the bus for the time its result gives.
class SimDevice final : public I2cDevice {
 public:
  SimDevice(std::shared_ptr<SimBus::Core> core, std::size_t controller, I2cConnectionSettings settings)
      : I2cDevice(core->controllers[controller].id, settings), core_(std::move(core)), controller_(controller) {
    port_ = std::make_unique<ModelPort>(core_, controller, settings);
    auto slot = core_->controllers[controller].slots.find(settings.SlaveAddress);
    if (slot == core_->controllers[controller].slots.end() || !slot->second.model) return;
    // The slot stays where it is in its map: its model is the one placed there last.
    Slot* placed = &slot->second;
    FaultWiring wiring;
    wiring.Powered = [placed] { return placed->model->Powered(); };
    wiring.CutPower = [placed] { placed->model->PowerOff(); };
    port_ = std::make_unique<FaultyDevice>(std::move(port_), placed->faults, std::move(wiring));
  }
  ~SimDevice() override { core_->controllers[controller_].open.erase(ConnectionSettings().SlaveAddress); }

 private:
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in) override {
    if (kind == I2cTransferKind::Read) out = {};
    if (kind == I2cTransferKind::Write) in = {};
    const I2cConnectionSettings& settings = ConnectionSettings();
    ControllerEntry& controller = core_->controllers[controller_];
    if (auto slot = controller.slots.find(settings.SlaveAddress); slot != controller.slots.end() && slot->second.replay) {
      ++slot->second.transfers;
      return core_->Replay(slot->second, settings.BusSpeed, kind, out, in);
    }
    const I2cTransferResult result = port_->Transfer(kind, out, in);
    core_->clock.PassBusTime(TransferTimeNs(kind, out.size(), in.size(), result, settings.BusSpeed));
    return result;
  }

  std::shared_ptr<SimBus::Core> core_;
  std::size_t controller_;
  std::unique_ptr<I2cDevice> port_;
};

// In front of the transcript, so that its stamps show the time a replay follows.
class RecordedTime final : public I2cDevice {
 public:
  RecordedTime(std::shared_ptr<SimBus::Core> core, std::size_t controller, std::unique_ptr<I2cDevice> inner)
      : I2cDevice(inner->DeviceId(), inner->ConnectionSettings()),
        core_(std::move(core)),
        controller_(controller),
        inner_(std::move(inner)) {}

 private:
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in) override {
    core_->FollowRecordedTime(core_->controllers[controller_], inner_->ConnectionSettings().SlaveAddress);
    return inner_->Transfer(kind, out, in);
  }

  std::shared_ptr<SimBus::Core> core_;
  std::size_t controller_;
  std::unique_ptr<I2cDevice> inner_;
};

}  // namespace

SimBus::SimBus(SimClock& clock) : core_(std::make_shared<Core>(clock)) {}
SimBus::~SimBus() = default;

// An empty id is built from the name, so "Bench" becomes "SIM\Bench". Names and ids are not
// checked for duplicates; ByName and FromId take the first match.
void SimBus::AddController(const std::string& friendlyName, std::string id, std::set<std::uint32_t> inUse) {
  ControllerEntry entry;
  entry.name = friendlyName;
  entry.id = id.empty() ? "SIM\\" + friendlyName : std::move(id);
  entry.inUse = std::move(inUse);
  core_->controllers.push_back(std::move(entry));
}

PdController& SimBus::AddDevice(const std::string& controllerName, std::uint32_t address, DeviceConfig config) {
  ControllerEntry* controller = core_->ByName(controllerName);
  if (!controller) throw std::invalid_argument("no controller named " + controllerName);
  Slot slot;
  slot.faults = std::make_shared<TransferFaults>(config.Faults);
  slot.model = std::make_unique<PdController>(std::move(config));
  Slot& placed = controller->slots[address] = std::move(slot);
  return *placed.model;
}

void SimBus::AddReplayDevice(const std::string& controllerName, std::uint32_t address,
                             std::shared_ptr<const Recording> recording) {
  ControllerEntry* controller = core_->ByName(controllerName);
  if (!controller) throw std::invalid_argument("no controller named " + controllerName);
  Slot slot;
  slot.replay = std::move(recording);
  controller->slots[address] = std::move(slot);
}

// Null for an unknown controller, for an empty address and for one that a recording answers.
PdController* SimBus::Device(const std::string& controllerName, std::uint32_t address) {
  ControllerEntry* controller = core_->ByName(controllerName);
  if (!controller) return nullptr;
  auto it = controller->slots.find(address);
  return it == controller->slots.end() ? nullptr : it->second.model.get();
}

std::uint32_t SimBus::TransferCount(const std::string& controllerName, std::uint32_t address) const {
  ControllerEntry* controller = core_->ByName(controllerName);
  if (!controller) return 0;
  auto it = controller->slots.find(address);
  if (it == controller->slots.end()) return 0;
  return it->second.faults ? it->second.faults->Transfers() : it->second.transfers;
}

// Visits controllers in the order added and their models by rising address, passing over
// recordings. The visitor must not add a controller, since that can move the vector being walked.
void SimBus::ForEachDevice(const std::function<void(const std::string&, std::uint32_t, PdController&)>& visit) {
  for (ControllerEntry& c : core_->controllers) {
    for (auto& [address, slot] : c.slots) {
      if (slot.model) visit(c.name, address, *slot.model);
    }
  }
}

const std::vector<std::string>& SimBus::Transcript() const { return core_->transcript->lines; }
// Turning this off stops new lines but keeps those already held until ClearTranscript.
void SimBus::KeepTranscript(bool keep) { core_->transcript->keep = keep; }
void SimBus::ClearTranscript() { core_->transcript->lines.clear(); }

bool SimBus::AppendTranscriptTo(const std::filesystem::path& file) {
  std::unique_ptr<TranscriptFile> opened = TranscriptFile::Open(file);
  // A failed open leaves an earlier transcript file in use.
  if (!opened) return false;
  core_->transcript->file = std::move(opened);
  return true;
}

void SimBus::AppendTranscriptTo(std::unique_ptr<TranscriptFile> file) { core_->transcript->file = std::move(file); }

SimClock& SimBus::Clock() { return core_->clock; }

// Affects later opens only; devices already open keep what they were opened with.
void SimBus::ShareDevices(DeviceClaim claim) { core_->claim = std::move(claim); }

std::vector<I2cControllerInfo> SimBus::FindAll(const std::optional<std::string>& friendlyName) {
  std::vector<I2cControllerInfo> found;
  for (const ControllerEntry& c : core_->controllers) {
    if (!friendlyName || *friendlyName == c.name) found.push_back({c.id, c.name});
  }
  return found;
}

// Has two ways to fail: null when the address is refused, an exception when no controller has the
// id.
std::unique_ptr<I2cDevice> SimBus::FromId(const std::string& id, const I2cConnectionSettings& settings) {
  for (std::size_t i = 0; i < core_->controllers.size(); ++i) {
    ControllerEntry& c = core_->controllers[i];
    if (c.id != id) continue;
    // Where a recording answers, the run must open as the recorded run did (see ReplayOpening).
    if (const Recording* recording = ReplayedAt(c, settings.SlaveAddress)) {
      if (!ReplayOpening(*recording, settings)) return nullptr;
    }
    // An address with no slot is not refused: it opens, and its transfers then come back as not
    // acknowledged. A second open of the same address is refused until the first device is
    // destroyed.
    if (c.inUse.count(settings.SlaveAddress) || c.open.count(settings.SlaveAddress)) return nullptr;
    std::shared_ptr<void> claim;
    // Asked for last, after the checks that can refuse the address, so that a refused open takes
    // no claim.
    if (core_->claim) {
      claim = core_->claim(c.id, settings.SlaveAddress);
      if (!claim) return nullptr;  // another process has it open
    }
    c.open.emplace(settings.SlaveAddress, std::move(claim));
    // The bus's transcript is written by the same recorder as a recording of the real bus.
    auto recorded = std::make_unique<RecordingDevice>(std::make_unique<SimDevice>(core_, i, settings), core_->clock,
                                                      core_->transcript);
    // Looks for a slot at this very address, unlike ReplayedAt with its fallback, because only
    // such a slot has recorded times to follow.
    const auto slot = c.slots.find(settings.SlaveAddress);
    if (slot == c.slots.end() || !slot->second.replay) return recorded;
    return std::make_unique<RecordedTime>(core_, i, std::move(recorded));
  }
  throw PlatformException(static_cast<std::int32_t>(0x80070002), "The system cannot find the file specified.");
}

}  // namespace pd::sim
