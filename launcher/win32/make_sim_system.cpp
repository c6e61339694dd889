// pd-update-sim's system: the places of the simulated PC its bench names, never the machine's.
#include <windows.h>

#include "flashtool/os/console.h"
#include "launcher/run.h"
#include "launcher/simulated_pc.h"
#include "launcher/win32/system.h"

namespace pd::launcher {

std::unique_ptr<LauncherSystem> MakeSystem() {
  wchar_t here[MAX_PATH * 4];
  const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, here);
  std::string reason = "the current folder is unknown";
  std::optional<SimulatedPc> pc;
  if (n > 0 && n < MAX_PATH * 4) pc = FindSimulatedPc(std::filesystem::path(std::wstring(here, n)), reason);
  if (pc) return std::make_unique<Win32System>(SimulatedPcPlaces(*pc));
  // No PC to lock: every run is refused with the reason, and nothing of the machine's is touched.
  Win32Places none;
  none.Bus = "simulated";
  none.Simulation = true;
  none.Unusable = "no simulated PC: " + reason;
  return std::make_unique<Win32System>(std::move(none));
}

}  // namespace pd::launcher
