// Benches: the default bench of the simulated-bus flash tool, the built-in firmware image it
// starts with, and (below) benches described by an i2c-sim.ini file.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "flashtool/os/files.h"
#include "flashtool/os/power.h"
#include "sim/bus.h"
#include "sim/controller.h"

namespace pd::sim {

// A firmware image of version 0.03: 8051 vectors (02 hi lo) at 00, 03, 0B, 13, 1B, 23, FF in
// the rest of 00..3F, the signature field "KVO4470-PD" 00 03 "0.03" at 0x40, then a non-blank
// body; 54,321 bytes.
std::vector<std::uint8_t> BuiltInImage();

// Chip id 6D 27 00 00, 64 KB, the built-in image, redriver 11 22 33 44 55 66, hand-over after 2
// polls, restart 300 ms, erase 80 ms, no faults.
DeviceConfig DefaultDeviceConfig();

// One controller "I2C1" (id SIM\I2C1) with a PD controller of DefaultDeviceConfig() at 0x40.
PdController& AddDefaultBench(SimBus& bus);

// ---- Benches described by a file (i2c-sim.ini; the README documents its form) ----

constexpr const char* kBenchFileName = "i2c-sim.ini";
// The 3-byte flash address form reaches 16 MB: no simulated flash (nor its image) is larger.
constexpr std::uint32_t kMaxSimFlashSize = 16u << 20;
// More than any bench description needs; a larger file is refused before it is read.
constexpr std::size_t kMaxBenchFileSize = 1u << 20;

enum class ClockMode { Virtual, Real };

struct ControllerLayout {
  std::string Name;
  std::string Id;  // empty: SIM\<name>
  std::set<std::uint32_t> InUse;
};

struct DeviceLayout {
  std::string Controller;
  std::uint32_t Address = 0;
  DeviceConfig Config;
  std::shared_ptr<const Recording> Replay;  // set: the recorded run answers, not the model
};

struct BenchLayout {
  ClockMode Clock = ClockMode::Virtual;
  std::string Transcript;  // file every transfer is appended to; empty: none
  std::string State;       // file flash and registers persist in; empty: none
  // The folder of the simulated PC the simulated package keeps its run lock, record and log in
  // (the launcher's business; the tool only reads it); empty: none named.
  std::string Pc;
  // The simulated PC's model as its firmware tables would name it (system product name and SKU;
  // the launcher's business too); nothing: the PC names none.
  std::optional<std::string> Model;
  std::optional<std::string> Sku;
  // The PC's power state the tool is told: mains power (`ac`, the default), `battery <percent>`
  // with no external power, or `none` (no battery: a desktop on mains).
  PowerStatus Power{PowerStatus::External::Connected, std::nullopt};
  std::vector<ControllerLayout> Controllers;  // in enumeration order
  std::vector<DeviceLayout> Devices;
};

// A bench that cannot be set up; the message names the file, the line where it applies, and the
// problem.
class BenchError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The default bench as a description: "I2C1" with DefaultDeviceConfig() at 0x40, virtual clock.
BenchLayout DefaultBenchLayout();

// Reads the text of a bench file; `fileName` names it in messages, image files are read from
// `folder`. Throws BenchError.
BenchLayout ParseBench(std::string_view text, const std::string& fileName, const WorkingFolder& folder);

// A bench ready to run: its clock, its bus with controllers and devices, the transcript file
// opened, the devices' state loaded from the state file. Saves the state again when destroyed.
class SimBench {
 public:
  // Throws BenchError (a transcript file that cannot be opened, a state file that does not fit).
  SimBench(BenchLayout layout, const WorkingFolder& folder);
  ~SimBench();
  SimBench(const SimBench&) = delete;
  SimBench& operator=(const SimBench&) = delete;

  SimClock& Clock() { return *clock_; }
  SimBus& Bus() { return *bus_; }
  PowerStatus Power() const { return layout_.Power; }
  // Writes the state file (nothing without one). Throws BenchError when it cannot be written.
  // Once it has succeeded, the bench does not write it again when destroyed.
  void SaveState();

 private:
  void LoadState();

  BenchLayout layout_;
  WorkingFolder folder_;
  std::unique_ptr<SimClock> clock_;
  std::unique_ptr<SimBus> bus_;
  bool saved_ = false;
};

// The bench of the simulated-bus flash tool: from i2c-sim.ini in the folder when there is one,
// else the default bench. `clock`, when given, is the clock the bench runs on whatever its
// file says (a host whose own clock is the machine's). `defaultState`, when not empty, is the
// state file of a bench that names none. Throws BenchError.
std::unique_ptr<SimBench> LoadBench(const WorkingFolder& folder, std::optional<ClockMode> clock = std::nullopt,
                                    const std::string& defaultState = {});

// The bench file's description in the folder (the default bench's when there is none), unread
// beyond its own file. Throws BenchError.
BenchLayout ReadBenchLayout(const WorkingFolder& folder);

}  // namespace pd::sim
