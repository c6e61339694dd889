// pd-update's system: the PC's own places (%ProgramData%, the registry).
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include "launcher/run.h"
#include "launcher/win32/system.h"

namespace pd::launcher {

std::unique_ptr<LauncherSystem> MakeSystem() {
  PWSTR programData = nullptr;
  // Unverified, the path may not exist yet; OpenLevels makes a missing root.
  const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &programData);
  std::filesystem::path root;
  if (SUCCEEDED(found) && programData != nullptr) root = programData;
  // The buffer is the caller's to free even when the call fails.
  if (programData != nullptr) CoTaskMemFree(programData);
  Win32Places places = RealPcPlaces(root);
  // OpenLevels then refuses before using the empty root, so LockRun returns Refused with this
  // text.
  if (root.empty()) places.Unusable = "the ProgramData folder is unknown";
  return std::make_unique<Win32System>(std::move(places));
}

}  // namespace pd::launcher
