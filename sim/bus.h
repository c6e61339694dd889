// The simulated I2C bus: controllers with friendly names and ids, PD controller models at slave
// addresses, a fault layer (faulty.h) in front of each model, the bus-time model and the
// transcript.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "flashtool/i2c/i2c.h"
#include "flashtool/i2c/transcript.h"
#include "sim/clock.h"
#include "sim/controller.h"
#include "sim/faulty.h"

namespace pd::sim {

class SimBus final : public pd::I2cPlatform {
 public:
  // The clock must outlive the bus and every device opened from it.
  explicit SimBus(SimClock& clock);
  ~SimBus() override;
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  // Adds a controller, enumerated after those added before. The id defaults to "SIM\<name>".
  // `inUse`: slave addresses another program holds; opening them gives null.
  void AddController(const std::string& friendlyName, std::string id = {}, std::set<std::uint32_t> inUse = {});
  // Puts a PD controller at `address` on the controller of that friendly name (which must have
  // been added) and gives the model for inspection.
  PdController& AddDevice(const std::string& controllerName, std::uint32_t address, DeviceConfig config);
  // Puts a device at `address` that answers from a recorded run instead of the model (see
  // replay.h); its transcript lines show what it answered.
  void AddReplayDevice(const std::string& controllerName, std::uint32_t address,
                       std::shared_ptr<const Recording> recording);
  // The model at that place, or null (also where a recording answers).
  PdController* Device(const std::string& controllerName, std::uint32_t address);
  // Transfers addressed to that place so far (the count the fault triggers use).
  std::uint32_t TransferCount(const std::string& controllerName, std::uint32_t address) const;
  // Every modelled device, with its controller's friendly name and its address, in a stable order.
  void ForEachDevice(const std::function<void(const std::string&, std::uint32_t, PdController&)>& visit);

  // One line per transfer on any device opened from this bus, in order (kept unless turned off).
  const std::vector<std::string>& Transcript() const;
  void KeepTranscript(bool keep);
  void ClearTranscript();
  // Also appends every line to this file from now on. False when it cannot be opened.
  bool AppendTranscriptTo(const std::filesystem::path& file);
  // Also appends every line to this open file from now on.
  void AppendTranscriptTo(std::unique_ptr<TranscriptFile> file);

  SimClock& Clock();

  // Devices shared with other processes, as a real bus's are: opening one first takes its claim
  // from `claim` (the controller's id and the address), which gives null when another process
  // has the device open; the opening then gives null (in use) as well. The claim is let go when
  // the device is closed.
  using DeviceClaim = std::function<std::shared_ptr<void>(const std::string& controllerId, std::uint32_t address)>;
  void ShareDevices(DeviceClaim claim);

  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override;
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace pd::sim
