// The files layer on POSIX: the descriptor calls, and folders walked one name at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "flashtool/os/files.h"
#include "flashtool/os/files_system.h"

namespace pd {

namespace files_system {

namespace {

// Opened without waiting, so that a FIFO put under the name meanwhile cannot block the open; the
// reads and writes that follow wait as usual. A descriptor that cannot be set so is not used: on a
// file system that honours the flag, a read or write would fail as "Resource temporarily
// unavailable" halfway through a file.
bool WaitsFromNowOn(int fd, std::string& reason) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    reason = SystemReason(errno);
    return false;
  }
  return true;
}

}  // namespace

Kind KindOf(const std::filesystem::path& path, std::string& reason) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) {
    const int error = errno;
    if (error == ENOENT) return Kind::Missing;
    reason = SystemReason(error);
    return Kind::Unknown;
  }
  if (!S_ISREG(info.st_mode)) {
    reason = kNotRegularFile;
    return Kind::Other;
  }
  return Kind::Regular;
}

int OpenForWriting(const std::filesystem::path& path, Opening opening, std::string& reason) {
  const int wait = opening == Opening::AppendAnyKind ? 0 : O_NONBLOCK;
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | wait | CreationFlags(opening);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    reason = SystemReason(errno);
    return -1;
  }
  if (opening == Opening::AppendAnyKind) return fd;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    reason = kNotRegularFile;
    return -1;
  }
  if (!WaitsFromNowOn(fd, reason)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int CloseDescriptor(int fd) { return ::close(fd); }

std::int64_t WriteSome(int fd, std::string_view bytes) {
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  return n;
}

std::int64_t EndOf(int fd) { return ::lseek(fd, 0, SEEK_END); }

bool CutTo(int fd, std::int64_t length, std::string& reason) {
  int result;
  do {
    result = ::ftruncate(fd, static_cast<off_t>(length));
  } while (result != 0 && errno == EINTR);
  if (result == 0) return true;
  reason = SystemReason(errno);
  return false;
}

FileHandle OpenRegular(const std::filesystem::path& path) {
  std::string reason;
  if (KindOf(path, reason) != Kind::Regular) return nullptr;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !WaitsFromNowOn(fd, reason)) {
    ::close(fd);
    return nullptr;
  }
  FileHandle file(::fdopen(fd, "rb"));
  if (!file) ::close(fd);
  return file;
}

std::optional<std::uint64_t> SizeOf(std::FILE* file) {
  struct stat info;
  if (::fstat(fileno(file), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace files_system

using namespace files_system;

std::optional<std::string> EnvironmentText(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool WorkingFolder::Exists(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::exists(Resolve(name), ec);
}

bool WorkingFolder::MakeFolder(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::create_directory(Resolve(name), ec);
}

void WorkingFolder::MakeFolders(std::string_view path, std::size_t maxLength,
                                const std::function<void(std::string_view)>& found) const {
  // The folder the walk stands in; -1 once a prefix could be neither found nor made.
  int folder = -1;
  if (!path.empty() && path[0] == '/') {
    folder = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } else {
    folder = ::open(base_.empty() ? "." : base_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  std::size_t nameStart = 0;
  for (std::size_t i = 0; i < path.size() && i < maxLength && folder >= 0; ++i) {
    if (path[i] != '/') continue;
    const std::string name(path.substr(nameStart, i - nameStart));
    nameStart = i + 1;
    if (name.empty()) {
      // The root, or a doubled separator: the folder the walk already stands in.
      found(path.substr(0, i + 1));
      continue;
    }
    struct stat info;
    if (::fstatat(folder, name.c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
      found(path.substr(0, i + 1));
    } else {
      ::mkdirat(folder, name.c_str(), 0777);  // a failure is not reported
    }
    const int next = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(folder);
    folder = next;
  }
  if (folder >= 0) ::close(folder);
}

}  // namespace pd
