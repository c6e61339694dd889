// The simulated package's PC: the places a fleet trusts (the run lock, the record of a confirmed
// update, the log and the recordings) kept below a folder of the simulation's own, never the
// machine's, laid out on every platform as on a Linux PC. The bench (i2c-sim.ini in the folder
// the launcher works in) names the folder with `pc = <folder>` in its [sim] section (absolute, or
// relative to the bench file; two benches naming one folder are one PC); without it the PC is a
// per-user folder (DefaultSimulatedPcFolder).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/pc_model.h"

namespace pd::launcher {

// Below the simulated PC's folder.
inline constexpr std::string_view kPcLockFile = "run/pd-update/lock";
inline constexpr std::string_view kPcLogFolder = "var/log/pd-update";
inline constexpr std::string_view kPcRecordFile = "var/lib/pd-update/firmware-version";
// The controller's state for the length of one launcher run, when the bench keeps none of its
// own: the version query, the update and the confirmation then meet one controller.
inline constexpr std::string_view kPcControllerState = "run/pd-update/controller.state";

// What the launcher tells the simulated-bus tool it starts (the tool may run in a private folder
// of the launcher's): the folder whose i2c-sim.ini is the bench, and the state file to use when
// the bench names none.
inline constexpr std::string_view kSimBenchVariable = "KVOZEROVU_SIM_BENCH";
inline constexpr std::string_view kSimStateVariable = "KVOZEROVU_SIM_STATE";

// The simulated PC's own system log (system_log.h): its runs are none of the machine's.
inline constexpr std::string_view kPcSystemLogFile = "var/log/syslog";

struct SimulatedPc {
  std::filesystem::path Folder;  // absolute
  bool BenchKeepsState = false;  // the bench names a state file of its own
  PcModel Model = {};            // the bench's `model` and `sku` (empty: not named)
};

// The simulated PC of the bench in `workFolder` (absolute). Nothing, with the reason, when the
// bench cannot be read or no folder can be named.
std::optional<SimulatedPc> FindSimulatedPc(const std::filesystem::path& workFolder, std::string& reason);

// The per-user folder of a bench without `pc`: $XDG_STATE_HOME/pd-update-sim/pc, else
// $HOME/.local/state/pd-update-sim/pc (POSIX); %LOCALAPPDATA%\pd-update-sim\pc (Windows).
std::optional<std::filesystem::path> DefaultSimulatedPcFolder(std::string& reason);

}  // namespace pd::launcher
