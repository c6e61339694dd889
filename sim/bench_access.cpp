#include "sim/bench_access.h"

#include <algorithm>
#include <cstdint>

#include "flashtool/os/console.h"
#include "flashtool/os/process_lock.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace pd::sim {
namespace {

#ifndef _WIN32

std::string Reason(int error) { return std::strerror(error); }

// Whether the open file is the running account's own; the reason when not.
std::optional<std::string> NotOwn(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return std::nullopt;
  return "another account's file (user id " + std::to_string(st.st_uid) + ")";
}

// Whether a link at `file` may be followed by root: the link is the account's own, in a folder
// where no other account can put another in its place (its own or root's, and sticky if others
// can write it), as /dev/fd/3 is.
bool TrustedLink(const std::filesystem::path& file, const struct stat& link) {
  if (link.st_uid != ::geteuid()) return false;
  struct stat folder {};
  const std::filesystem::path parent = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
  if (::stat(parent.c_str(), &folder) != 0) return false;
  if (folder.st_uid != ::geteuid() && folder.st_uid != 0) return false;
  return (folder.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (folder.st_mode & S_ISVTX) != 0;
}

// Opens the file; run by root, a link is followed only where TrustedLink, and the open file must
// be the account's own. -1, with the reason.
int OpenChecked(const std::filesystem::path& file, int flags, std::string& reason) {
  const bool own = BenchFilesMustBeOwn();
  bool follow = !own;
  if (own) {
    struct stat link {};
    if (::lstat(file.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
      if (!TrustedLink(file, link)) {
        reason = "a link another account could have put there";
        return -1;
      }
      follow = true;
    } else if (::lstat(file.c_str(), &link) == 0) {
      // Looked at before the opening too: another account's FIFO would hold the opening up.
      if (const auto why = NotOwn(link)) {
        reason = *why;
        return -1;
      }
    }
  }
  // A link put there after the look is not followed.
  const int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOCTTY | (follow ? 0 : O_NOFOLLOW), 0644);
  if (fd < 0) {
    reason = errno == ELOOP && !follow ? "a link another account could have put there" : Reason(errno);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    reason = Reason(errno);
    ::close(fd);
    return -1;
  }
  if (own) {
    if (const auto why = NotOwn(st)) {
      reason = *why;
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// FNV-1a: a short, fixed-length name for any folder and thing.
std::uint64_t Hash(std::string_view text) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

// The running account's folder of the simulated bus's locks: $XDG_RUNTIME_DIR/pd-update-sim, else
// $XDG_STATE_HOME/pd-update-sim/locks, else $HOME/.local/state/pd-update-sim/locks. Made when
// missing (0700), opened without following a link, and only the account's own, closed to every
// other. -1 when there is none.
int LockFolder() {
  std::filesystem::path folder;
  const auto absolute = [](const char* variable) -> std::optional<std::filesystem::path> {
    const std::optional<std::string> value = EnvironmentText(variable);
    if (!value || value->empty() || !PathFromUtf8(*value).is_absolute()) return std::nullopt;
    return PathFromUtf8(*value);
  };
  if (const auto runtime = absolute("XDG_RUNTIME_DIR")) {
    folder = *runtime / "pd-update-sim";
  } else if (const auto state = absolute("XDG_STATE_HOME")) {
    folder = *state / "pd-update-sim" / "locks";
  } else if (const auto home = absolute("HOME")) {
    folder = *home / ".local" / "state" / "pd-update-sim" / "locks";
  } else {
    return -1;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder.parent_path(), ec);
  ::mkdir(folder.c_str(), 0700);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class FileLock final {
 public:
  explicit FileLock(int fd) : fd_(fd) {}
  ~FileLock() { ::close(fd_); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  int fd_;
};

#endif

}  // namespace

#ifdef _WIN32

bool BenchFilesMustBeOwn() { return false; }

std::optional<std::string> ReadOwnFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& reason) {
  const std::u8string name = file.u8string();
  std::optional<std::string> bytes = WorkingFolder().Read(std::string(name.begin(), name.end()), maxBytes);
  if (!bytes) reason = "cannot be read";
  return bytes;
}

bool AnythingAt(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

bool WriteOwnFile(const std::filesystem::path& file, std::string_view bytes, std::string& reason) {
  const std::u8string name = file.u8string();
  return WorkingFolder().Write(std::string(name.begin(), name.end()), bytes, &reason);
}

std::unique_ptr<TranscriptFile> OpenOwnTranscript(const std::filesystem::path& file, std::string& reason) {
  std::unique_ptr<TranscriptFile> opened = TranscriptFile::Open(file);
  if (!opened) reason = "cannot be opened";
  return opened;
}

std::shared_ptr<void> ClaimDevice(const WorkingFolder& folder, const std::string& what) {
  return std::shared_ptr<void>(TryLockInFolder(folder, what));
}

#else

bool BenchFilesMustBeOwn() { return ::geteuid() == 0; }

std::optional<std::string> ReadOwnFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& reason) {
  // Non-blocking, so that a FIFO put under the name cannot hold the run up.
  const int fd = OpenChecked(file, O_RDONLY | O_NONBLOCK, reason);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = kNotRegularFile;
    ::close(fd);
    return std::nullopt;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string bytes;
  char chunk[16384];
  while (bytes.size() < maxBytes) {
    const ssize_t n = ::read(fd, chunk, std::min(sizeof chunk, maxBytes - bytes.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = Reason(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    bytes.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

bool AnythingAt(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0;
}

bool WriteOwnFile(const std::filesystem::path& file, std::string_view bytes, std::string& reason) {
  // Not emptied at the opening: what stands under the name is looked at first.
  const int fd = OpenChecked(file, O_WRONLY | O_CREAT | O_NONBLOCK, reason);
  if (fd < 0) {
    // The system's failure is said as for any file; a refusal with its reason.
    if (!reason.starts_with("a link") && !reason.starts_with("another account's")) reason.clear();
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    reason = kNotRegularFile;
    ::close(fd);
    return false;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  bool done = ::ftruncate(fd, 0) == 0;
  while (done && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      done = false;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) done = false;
  return done;
}

std::unique_ptr<TranscriptFile> OpenOwnTranscript(const std::filesystem::path& file, std::string& reason) {
  // Whatever kind stands there is opened, as before (a FIFO a test reads the transcript from).
  const int fd = OpenChecked(file, O_WRONLY | O_CREAT | O_APPEND, reason);
  if (fd < 0) return nullptr;
  return std::make_unique<TranscriptFile>(OutputFile::FromDescriptor(fd));
}

std::shared_ptr<void> ClaimDevice(const WorkingFolder& folder, const std::string& what) {
  struct stat bench {};
  const std::filesystem::path here = folder.Resolve(".");
  const std::string identity =
      ::stat(here.c_str(), &bench) == 0 ? std::to_string(bench.st_dev) + ":" + std::to_string(bench.st_ino) : here.string();
  const int locks = LockFolder();
  if (locks < 0) return std::make_shared<int>(0);  // holds nothing
  const std::string name =
      Format("i2c-sim-%016llx.lock", static_cast<unsigned long long>(Hash(identity + '\n' + what)));
  const int fd = ::openat(locks, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  ::close(locks);
  if (fd < 0) return std::make_shared<int>(0);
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
    if (error == EAGAIN || error == EACCES) return nullptr;  // another process has it open
    return std::make_shared<int>(0);
  }
  return std::make_shared<FileLock>(fd);
}

#endif

}  // namespace pd::sim
