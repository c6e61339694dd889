// Locks that one process of the machine at a time holds under a name: what keeps two programs
// from using one thing at once where the system itself does not (a simulated device, a run of
// the package). A lock is let go when its holder destroys it or ends in any way, also when it
// dies, so no lock outlives its process.
//
// POSIX: a Unix socket bound to a name in the abstract namespace (no file anywhere); Windows: a
// named mutex in the session's namespace, of which only the existence counts.
#pragma once

#include <memory>
#include <string_view>

#include "flashtool/os/files.h"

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
