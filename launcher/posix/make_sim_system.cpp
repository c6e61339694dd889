// The simulated package's system: the payloads linked into it, the current directory, and the
// places of the simulated PC its bench names (never the machine's own).
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "launcher/posix/system.h"
#include "launcher/simulated_pc.h"

namespace pd::launcher {

std::unique_ptr<LauncherSystem> MakeSystem() {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  FleetPlaces places;
  places.Bus = "simulated";
  places.Simulated = true;
  std::string reason;
  const std::optional<SimulatedPc> pc = ec ? std::nullopt : FindSimulatedPc(here, reason);
  if (!pc) {
    places.Unusable = "no simulated PC: " + (ec ? ec.message() : reason);
    return std::make_unique<PosixSystem>(LinkedPayloads(), std::filesystem::path(), places);
  }
  // Below the PC's folder, walked by descriptor (see FleetPlaces).
  places.Pc = pc->Folder;
  places.LockFile = kPcLockFile;
  places.LogFolder = kPcLogFolder;
  places.RecordFile = kPcRecordFile;
  places.SimulatedModel = pc->Model;
  places.SystemLogFile = kPcSystemLogFile;
  // The tools serve the bench of this folder, also from a private folder of the launcher's; a
  // bench that keeps no state of its own gets one for this run.
  ::setenv(std::string(kSimBenchVariable).c_str(), here.c_str(), 1);
  if (pc->BenchKeepsState) {
    ::unsetenv(std::string(kSimStateVariable).c_str());
  } else {
    places.RunState = kPcControllerState;
    ::setenv(std::string(kSimStateVariable).c_str(), (pc->Folder / kPcControllerState).c_str(), 1);
  }
  return std::make_unique<PosixSystem>(LinkedPayloads(), std::filesystem::path(), places);
}

}  // namespace pd::launcher
