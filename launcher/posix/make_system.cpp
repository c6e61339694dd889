// The launcher executable's system: the payloads linked into it, the current directory.
#include "launcher/posix/system.h"

namespace pd::launcher {

std::unique_ptr<LauncherSystem> MakeSystem() { return std::make_unique<PosixSystem>(LinkedPayloads()); }

}  // namespace pd::launcher
