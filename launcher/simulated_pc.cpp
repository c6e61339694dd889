/*
 * Turns the bench layout read from the working folder into the simulated PC's folder, model and
 * state flag, falling back to a per-user folder when the layout names none.
 */
#include "launcher/simulated_pc.h"

#include "flashtool/os/files.h"
#include "sim/bench.h"

namespace pd::launcher {

std::optional<std::filesystem::path> DefaultSimulatedPcFolder(std::string& reason) {
#ifdef _WIN32
  const std::optional<std::string> local = EnvironmentText("LOCALAPPDATA");
  if (local && !local->empty()) return PathFromUtf8(*local) / "pd-update-sim" / "pc";
  reason = "the bench names no pc folder, and LOCALAPPDATA is not set";
#else
  const std::optional<std::string> state = EnvironmentText("XDG_STATE_HOME");
  // A relative value is passed over like an empty one, so the folder never depends on the current
  // directory.
  if (state && !state->empty() && PathFromUtf8(*state).is_absolute()) {
    return PathFromUtf8(*state) / "pd-update-sim" / "pc";
  }
  const std::optional<std::string> home = EnvironmentText("HOME");
  if (home && !home->empty() && PathFromUtf8(*home).is_absolute()) {
    return PathFromUtf8(*home) / ".local" / "state" / "pd-update-sim" / "pc";
  }
  reason = "the bench names no pc folder, and neither XDG_STATE_HOME nor HOME is set";
#endif
  return std::nullopt;
}

std::optional<SimulatedPc> FindSimulatedPc(const std::filesystem::path& workFolder, std::string& reason) {
  sim::BenchLayout layout;
  // Only a BenchError becomes a reason; other exceptions reach the caller.
  try {
    layout = sim::ReadBenchLayout(WorkingFolder(workFolder));
  } catch (const sim::BenchError& e) {
    reason = e.what();
    return std::nullopt;
  }
  SimulatedPc pc;
  pc.BenchKeepsState = !layout.State.empty();
  pc.Model = PcModel{layout.Model.value_or(""), layout.Sku.value_or("")};
  // In the join below an absolute Pc replaces workFolder, while "../pc" under /work/a gives
  // /work/pc, resolved by text alone without following links.
  if (layout.Pc.empty()) {
    const std::optional<std::filesystem::path> folder = DefaultSimulatedPcFolder(reason);
    // The callee has already filled in the reason.
    if (!folder) return std::nullopt;
    pc.Folder = *folder;
  } else {
    // Relative to the bench file, which lies in the working folder.
    pc.Folder = (workFolder / PathFromUtf8(layout.Pc)).lexically_normal();
  }
  return pc;
}

}  // namespace pd::launcher
