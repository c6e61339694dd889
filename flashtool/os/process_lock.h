// Windows: locks that one process of the session at a time holds under a name, what keeps two
// programs from using one simulated device at once: a named mutex in the session's namespace, of
// which only the existence counts. A lock is let go when its holder destroys it or ends in any
// way, also when it dies, so no lock outlives its process. (On POSIX the simulated bus takes a
// lock on a file in a folder of the account's own instead, sim/bench_access.cpp: a name any
// account could take first is no lock there.)
#pragma once

#include <memory>
#include <string_view>

#include "flashtool/os/files.h"

#ifdef _WIN32

namespace pd {

class ProcessLock {
 public:
  virtual ~ProcessLock() = default;
};

// The lock of `what` in the folder (the folder's identity on its file system and `what` make the
// name, so two names of one folder give one lock), or null when another holder has it. A
// system that cannot make such a lock at all gives one that holds nothing.
std::unique_ptr<ProcessLock> TryLockInFolder(const WorkingFolder& folder, std::string_view what);

}  // namespace pd

#endif
