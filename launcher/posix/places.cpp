// The PC's places on POSIX (FleetPlaces): the run lock, the log folder and the record, each
// through its folder, opened and checked by descriptor (own_folders.h).
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/posix/own_folders.h"
#include "launcher/posix/system.h"

namespace pd::launcher {

int PosixSystem::OpenPlaceFolder(const std::filesystem::path& folder, std::string& reason) {
  if (places_.Pc.empty()) return OpenOwnFolder(folder, reason);
  if (pc_ < 0) pc_ = OpenPcFolder(places_.Pc, reason);
  if (pc_ < 0) return -1;
  return OpenOwnFoldersBelow(pc_, places_.Pc, folder, reason);
}

// Removes the run's state file (in the run lock's folder, as FleetPlaces says).
void PosixSystem::RemoveRunState() {
  if (places_.RunState.empty()) return;
  std::string reason;
  const int folder = OpenPlaceFolder(places_.RunState.parent_path(), reason);
  if (folder < 0) return;
  ::unlinkat(folder, places_.RunState.filename().c_str(), 0);
  ::close(folder);
}

// The lock is a file in a folder of this account's alone (root's on a PC), which no other account
// can open, let alone lock or replace, locked as a write lock of the open file description. Its
// descriptor is inherited by the programs started later (no close-on-exec), so the lock lasts
// until the last of them has ended, also when this process is killed.
PosixSystem::RunLock PosixSystem::LockRun(std::string& reason) {
  if (!places_.Unusable.empty()) {
    reason = places_.Unusable;
    return RunLock::Refused;
  }
  const std::filesystem::path file = Place(places_.LockFile);
  const int folder = OpenPlaceFolder(places_.LockFile.parent_path(), reason);
  if (folder < 0) return RunLock::Refused;
  const int fd =
      ::openat(folder, file.filename().c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  const int openError = errno;
  ::close(folder);
  if (fd < 0) {
    reason = "\"" + file.string() + "\": " + (openError == ELOOP ? std::string("a link") : Reason(openError));
    return RunLock::Refused;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_nlink != 1) {
    ::close(fd);
    reason = "\"" + file.string() + "\" is not a lock file of this account's alone";
    return RunLock::Refused;
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  int locked;
  do {
    locked = ::fcntl(fd, F_OFD_SETLK, &whole);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EAGAIN || error == EACCES) return RunLock::Busy;
    reason = "\"" + file.string() + "\": " + Reason(error);
    return RunLock::Refused;
  }
  // Inherited from here on: a killed launcher's tool keeps the PC locked until it ends. A lock that
  // would end with this process cannot promise that, and is refused as one that cannot be taken.
  if (::fcntl(fd, F_SETFD, 0) != 0) {
    const int error = errno;
    ::close(fd);
    reason = "\"" + file.string() + "\" cannot be handed on to the tool: " + Reason(error);
    return RunLock::Refused;
  }
  if (lock_ >= 0) ::close(lock_);
  lock_ = fd;
  RemoveRunState();
  return RunLock::Held;
}

std::optional<std::filesystem::path> PosixSystem::LogFolder(std::string& reason) {
  const int fd = OpenPlaceFolder(places_.LogFolder, reason);
  if (fd < 0) return std::nullopt;
  ::close(fd);
  return Place(places_.LogFolder);
}

// Through the record's folder, checked first: no removal follows a link, and no other account can
// have planted a record there.
bool PosixSystem::RemoveRecord(std::string& reason) {
  const int folder = OpenPlaceFolder(places_.RecordFile.parent_path(), reason);
  if (folder < 0) return false;
  const bool removed = ::unlinkat(folder, places_.RecordFile.filename().c_str(), 0) == 0 || errno == ENOENT;
  if (!removed) reason = Reason(errno);
  ::close(folder);
  return removed;
}

// Written to a new file beside the record and renamed over it, so that a reader finds the old
// record or the new one, never a part of one.
bool PosixSystem::WriteRecord(const UpdateRecord& record, std::string& reason) {
  const int folder = OpenPlaceFolder(places_.RecordFile.parent_path(), reason);
  if (folder < 0) return false;
  const std::string name = places_.RecordFile.filename().string();
  const std::string text = RecordText(record);
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) break;
    temporary = name + ".";
    for (unsigned char b : random) {
      temporary += "0123456789abcdef"[b >> 4];
      temporary += "0123456789abcdef"[b & 15];
    }
    fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    reason = Reason(errno);
    ::close(folder);
    return false;
  }
  const auto bytes = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  bool done = ::fchmod(fd, 0644) == 0 && WriteAll(fd, bytes) && ::fsync(fd) == 0;
  int error = errno;
  if (::close(fd) != 0 && done) {
    done = false;
    error = errno;
  }
  if (done && ::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
    done = false;
    error = errno;
  }
  if (!done) {
    ::unlinkat(folder, temporary.c_str(), 0);
    reason = Reason(error);
  }
  ::close(folder);
  return done;
}

}  // namespace pd::launcher
