// The launcher executable's system: the payloads linked into it, the current directory.
#include "launcher/posix/system.h"

namespace pd::launcher {

std::unique_ptr<LauncherSystem> MakeSystem() {
  FleetPlaces places;
  places.Sysfs = "/sys";  // a kernel driver may own the controller
  return std::make_unique<PosixSystem>(LinkedPayloads(), std::filesystem::path(), places);
}

}  // namespace pd::launcher
