// Folders of this account's own, closed to every other, made and opened by descriptor.
#include "launcher/posix/own_folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pd::launcher {

std::string Reason(int error) { return std::strerror(error); }

bool WriteAll(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// Whether the folder (open as `fd`) is the root of the file system or one of the machine's own
// places (or a folder on the way to them), which no simulated PC's folder may be, whatever names
// lead there: the PC's places below it would be the machine's. (A folder below the PC's that an
// administrator mounted there is the administrator's choice, as a test's private namespace makes.)
bool IsMachinePlace(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return true;
  for (const char* place : {"/", "/run", "/run/lock", "/run/pd-update", "/var", "/var/log", "/var/log/pd-update",
                            "/var/lib", "/var/lib/pd-update"}) {
    struct stat machine {};
    if (::stat(place, &machine) == 0 && machine.st_dev == st.st_dev && machine.st_ino == st.st_ino) return true;
  }
  return false;
}

// The folders above a simulated PC's folder: none may let another account put a folder of its own
// (or a link) in the PC's place. Each must be this account's or root's, the link to it too, and
// one that others can write must be sticky (they cannot rename what is not theirs there).
std::optional<std::string> OpenToOthersAbove(const std::filesystem::path& pc) {
  std::vector<std::filesystem::path> above;
  for (std::filesystem::path p = pc.parent_path(); !p.empty(); p = p.parent_path()) {
    above.push_back(p);
    if (p == p.root_path()) break;
  }
  for (auto it = above.rbegin(); it != above.rend(); ++it) {
    struct stat link {}, st {};
    if (::lstat(it->c_str(), &link) != 0) return std::nullopt;  // made below, by this account
    if (::stat(it->c_str(), &st) != 0) return "\"" + it->string() + "\": " + Reason(errno);
    for (const struct stat* s : {&link, &st}) {
      if (s->st_uid != ::geteuid() && s->st_uid != 0) {
        return "\"" + it->string() + "\" belongs to another account (user id " + std::to_string(s->st_uid) + ")";
      }
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
      return "\"" + it->string() + "\" can be written by other accounts";
    }
  }
  return std::nullopt;
}

}  // namespace

// Whether the folder (open as `fd`) is this account's own and closed to every other: owned by the
// effective user and writable by nobody else. The reason when it is not.
std::optional<std::string> NotOwnFolder(int fd, const std::filesystem::path& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "\"" + path.string() + "\": " + Reason(errno);
  if (!S_ISDIR(st.st_mode)) return "\"" + path.string() + "\" is not a folder";
  if (st.st_uid != ::geteuid()) {
    return "\"" + path.string() + "\" belongs to another account (user id " + std::to_string(st.st_uid) + ")";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "\"" + path.string() + "\" can be written by other accounts";
  return std::nullopt;
}

// Opens the folder, making it and the folders missing on the way to it (0755), and checks that it
// is this account's own, closed to every other (a link under its name is refused, not followed).
// -1, with the reason, when it cannot be made or is not.
int OpenOwnFolder(const std::filesystem::path& path, std::string& reason) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = path; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST) {
      reason = "\"" + it->string() + "\": " + Reason(errno);
      return -1;
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    reason = errno == ENOTDIR || errno == ELOOP ? "\"" + path.string() + "\" is not a folder"
                                                : "\"" + path.string() + "\": " + Reason(errno);
    return -1;
  }
  if (const auto why = NotOwnFolder(fd, path)) {
    ::close(fd);
    reason = *why;
    return -1;
  }
  return fd;
}

// Opens a simulated PC's folder (made when missing) and checks it as FleetPlaces says.
int OpenPcFolder(const std::filesystem::path& pc, std::string& reason) {
  if (!pc.is_absolute()) {
    reason = "\"" + pc.string() + "\" is no absolute folder";
    return -1;
  }
  if (const auto why = OpenToOthersAbove(pc)) {
    reason = *why;
    return -1;
  }
  const int fd = OpenOwnFolder(pc, reason);
  if (fd < 0) return -1;
  if (IsMachinePlace(fd)) {
    ::close(fd);
    reason = "\"" + pc.string() + "\" is the root of the file system or holds the machine's own places";
    return -1;
  }
  return fd;
}

// Opens `relative` below the folder `from` (open, checked), one level at a time by descriptor:
// each level made when missing (0755), opened without following a link, and checked to be this
// account's own, closed to others. `base` names `from` in reasons. -1, with the reason, when a level cannot be made or is not.
int OpenOwnFoldersBelow(int from, const std::filesystem::path& base, const std::filesystem::path& relative,
                        std::string& reason) {
  int at = ::fcntl(from, F_DUPFD_CLOEXEC, 0);
  if (at < 0) {
    reason = Reason(errno);
    return -1;
  }
  std::filesystem::path path = base;
  for (const std::filesystem::path& level : relative) {
    const std::string name = level.string();
    if (name.empty() || name == "." || name == ".." || level.is_absolute()) {
      ::close(at);
      reason = "\"" + (base / relative).string() + "\" leaves the simulated PC's folder";
      return -1;
    }
    path /= level;
    if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) {
      reason = "\"" + path.string() + "\": " + Reason(errno);
      ::close(at);
      return -1;
    }
    const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int error = errno;
    struct stat link {};
    if (next < 0 && error == ENOTDIR && ::fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(link.st_mode)) {
      error = ELOOP;
    }
    ::close(at);
    if (next < 0) {
      reason = error == ELOOP ? "\"" + path.string() + "\" is a link"
               : error == ENOTDIR ? "\"" + path.string() + "\" is not a folder"
                                  : "\"" + path.string() + "\": " + Reason(error);
      return -1;
    }
    if (const auto why = NotOwnFolder(next, path)) {
      ::close(next);
      reason = *why;
      return -1;
    }
    at = next;
  }
  return at;
}

}  // namespace pd::launcher
