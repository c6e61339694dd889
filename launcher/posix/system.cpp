#include "launcher/posix/system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>
#include <vector>

#include "flashtool/os/interruption.h"

extern char** environ;

namespace pd::launcher {
namespace {

bool SameTextIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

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

// A process's end as an exit code, one that a signal ended as the shells give it (128 + signal).
int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The blank-separated words of a command line as the argument vector exec takes; a word in double
// quotes may hold blanks (a file's name), as the Windows command line's rules have it.
class CommandWords {
 public:
  explicit CommandWords(std::string_view line) {
    std::string word;
    bool inWord = false, quoted = false;
    for (const char c : line) {
      if (c == '"') {
        quoted = !quoted;
        inWord = true;
      } else if (c == ' ' && !quoted) {
        if (inWord) words_.push_back(word);
        word.clear();
        inWord = false;
      } else {
        word += c;
        inWord = true;
      }
    }
    if (inWord) words_.push_back(word);
    for (std::string& w : words_) argv_.push_back(w.data());
    argv_.push_back(nullptr);
  }
  CommandWords(const CommandWords&) = delete;
  CommandWords& operator=(const CommandWords&) = delete;
  char* const* Argv() { return argv_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> argv_;
};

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

// Removes what a folder holds, through descriptors only (a link is removed, never followed), down
// to `depth` levels of folders.
void RemoveContents(int folder, int depth) {
  DIR* entries = ::fdopendir(::dup(folder));
  if (entries == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(entries)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(entries);
  for (const std::string& name : names) {
    const int sub = depth > 0 ? ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
    if (sub >= 0) {
      RemoveContents(sub, depth - 1);
      ::close(sub);
      ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    } else {
      ::unlinkat(folder, name.c_str(), 0);
    }
  }
}

}  // namespace

PosixSystem::PosixSystem(std::span<const LinkedPayload> payloads, const std::filesystem::path& folder,
                         FleetPlaces places)
    : payloads_(payloads), folder_(AT_FDCWD), places_(std::move(places)) {
  if (!folder.empty()) {
    folder_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_ < 0) throw std::system_error(errno, std::generic_category(), folder.string());
  }
}

PosixSystem::~PosixSystem() {
  EndWork();
  if (lock_ >= 0) ::close(lock_);
  if (pc_ >= 0) ::close(pc_);
  if (program_ >= 0) ::close(program_);
  if (folder_ != AT_FDCWD) ::close(folder_);
}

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

// Another account that can write the folder could replace a payload between its writing and the
// tool's reading of it (an image of its own choosing, flashed with this account's rights). Then
// the payloads go into a new folder of this account's alone inside it (".pd-update-" and a random
// name, 0700), which the programs are started in; it is removed again at the end of the work.
bool PosixSystem::PrepareWorkFolder(std::string& reason) {
  if (work_ >= 0 || workChosen_) return true;
  struct stat st {};
  const int statted = folder_ == AT_FDCWD ? ::stat(".", &st) : ::fstat(folder_, &st);
  if (statted != 0) {
    reason = Reason(errno);
    return false;
  }
  // Sticky or not: in a sticky folder another account can still create the names first (a link at
  // the verdict's name, a file of its own under a payload's). An access list that grants another
  // account write shows in the group bits, which hold its mask then.
  const bool othersCanWrite = st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (!othersCanWrite) {
    workChosen_ = true;
    return true;
  }
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      reason = Reason(errno);
      return false;
    }
    std::string name = ".pd-update-";
    for (unsigned char b : random) {
      const char* hex = "0123456789abcdef";
      name += hex[b >> 4];
      name += hex[b & 15];
    }
    if (::mkdirat(folder_, name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      reason = Reason(errno);
      return false;
    }
    const int fd = ::openat(folder_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat made {};
    if (fd < 0 || ::fstat(fd, &made) != 0 || made.st_uid != ::geteuid() || (made.st_mode & 077) != 0) {
      // Not the folder just made (or not closed to others): leave whatever it is alone.
      reason = "the private folder \"" + name + "\" could not be made";
      if (fd >= 0) ::close(fd);
      return false;
    }
    work_ = fd;
    private_ = name;
    workChosen_ = true;
    return true;
  }
  reason = "no name for a private folder was free";
  return false;
}

void PosixSystem::EndWork() {
  if (lock_ >= 0) RemoveRunState();
  // Nobody but this account and the programs it started can have put anything into it.
  if (work_ >= 0 && !private_.empty()) RemoveContents(work_, 8);
  if (work_ >= 0) ::close(work_);
  work_ = -1;
  if (!private_.empty()) ::unlinkat(folder_, private_.c_str(), AT_REMOVEDIR);
  private_.clear();
}

std::optional<std::span<const unsigned char>> PosixSystem::FindPayload(std::string_view type, std::string_view name) {
  for (const LinkedPayload& p : payloads_) {
    if (SameTextIgnoringCase(p.Type, type) && SameTextIgnoringCase(p.Name, name))
      return std::span<const unsigned char>(p.Begin, p.End);
  }
  return std::nullopt;
}

// The file is always made anew (an existing one of that name is removed first and the new one
// created exclusively), so the bytes never go through a link planted under the name, and a new
// file belongs to this process alone. The program is then opened for reading by its name and
// checked to be the very file just written while that is still held open; that read-only
// descriptor is what StartAndWait executes, whatever happens to the name meanwhile.
bool PosixSystem::WritePayload(std::string_view fileName, std::span<const unsigned char> bytes, bool program,
                               std::string& reason) {
  if (!PrepareWorkFolder(reason)) return false;
  const int folder = Work();
  const std::string name(fileName);
  if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
    reason = Reason(errno);
    return false;
  }
  const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, program ? 0755 : 0644);
  if (fd < 0) {
    reason = Reason(errno);
    return false;
  }
  const auto discard = [&](int error) {
    ::close(fd);
    ::unlinkat(folder, name.c_str(), 0);
    reason = Reason(error);
    return false;
  };
  if (!WriteAll(fd, bytes)) return discard(errno);

  if (program) {
    ProgramWritten(fileName);
    const int readOnly = ::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (readOnly < 0) return discard(errno);
    struct stat written {}, opened {};
    if (::fstat(fd, &written) != 0 || ::fstat(readOnly, &opened) != 0 || written.st_dev != opened.st_dev ||
        written.st_ino != opened.st_ino) {
      // The name no longer leads to the file written: leave whatever is there now alone.
      ::close(readOnly);
      ::close(fd);
      reason = "another program replaced the file while it was being written";
      return false;
    }
    if (::close(fd) != 0) {
      const int error = errno;
      ::close(readOnly);
      ::unlinkat(folder, name.c_str(), 0);
      reason = Reason(error);
      return false;
    }
    if (program_ >= 0) ::close(program_);
    program_ = readOnly;
    return true;
  }
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlinkat(folder, name.c_str(), 0);
    reason = Reason(error);
    return false;
  }
  return true;
}

// The child is forked with the held signals blocked and waits for a word from this process before
// it runs the program: the last look for a stop request comes while the child exists but runs
// nothing, as a suspended process on Windows. A request sent to the whole process group (a
// terminal's Ctrl-C) reaches the waiting child too, and it stays pending there until the child has
// put back the dispositions and mask the program should get, so it ends the child at once instead
// of being taken by this process's handler.
PosixSystem::Start PosixSystem::StartAndWait(std::string_view commandLine, std::string& reason) {
  if (program_ < 0) {
    reason = "no program has been written";
    return Start::Failed;
  }
  CommandWords command(commandLine);
  char* const* argv = command.Argv();

  // `report`: the child tells a failed start (its errno); a successful exec closes it unwritten.
  // `go`: one byte lets the child run the program; closed unwritten, the child ends without it.
  int report[2];
  int go[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    reason = Reason(errno);
    return Start::Failed;
  }
  if (::pipe2(go, O_CLOEXEC) != 0) {
    reason = Reason(errno);
    ::close(report[0]);
    ::close(report[1]);
    return Start::Failed;
  }

  pid_t pid;
  bool run = false;
  int goError = 0;
  {
    HeldSignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) {
      ::close(report[0]);
      ::close(go[1]);
      char word = 0;
      ssize_t n;
      do {
        n = ::read(go[0], &word, 1);
      } while (n < 0 && errno == EINTR);
      if (n != 1) ::_exit(0);
      ResetSignalsForNewProgram();
      if (Work() == AT_FDCWD || ::fchdir(Work()) == 0) ::fexecve(program_, argv, environ);
      const int error = errno;
      [[maybe_unused]] ssize_t written = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    const int forkError = errno;
    ::close(report[1]);
    ::close(go[0]);
    if (pid < 0) {
      ::close(report[0]);
      ::close(go[1]);
      reason = Reason(forkError);
      return Start::Failed;
    }

    InStartWindow(pid);
    if (!blocked.RequestArrived()) {
      const char word = 1;
      ssize_t n;
      do {
        n = ::write(go[1], &word, 1);
      } while (n < 0 && errno == EINTR);
      run = n == 1;
      if (!run) goError = n < 0 ? errno : EIO;
    }
    ::close(go[1]);
  }  // a request that came while the signals were blocked is held from here on

  int error = 0;
  ssize_t got = 0;
  if (run) {
    do {
      got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
  }
  ::close(report[0]);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!run) {
    if (goError == 0) return Start::Cancelled;
    reason = Reason(goError);
    return Start::Failed;
  }
  if (got == static_cast<ssize_t>(sizeof error)) {
    reason = Reason(error);
    return Start::Failed;
  }
  lastExitCode_ = ExitCodeOf(status);
  return Start::Ran;
}

std::optional<std::string> PosixSystem::ReadSmallFile(std::string_view fileName) {
  const std::string name(fileName);
  // Non-blocking, so that something other than a file under that name cannot hold the run up.
  const int fd = ::openat(Work(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> content;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    char buffer[256];
    ssize_t n;
    do {
      n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) content.emplace(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

void PosixSystem::Remove(std::string_view fileName) {
  const std::string name(fileName);
  ::unlinkat(Work(), name.c_str(), 0);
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

PosixSystem::Start PosixSystem::RunQuietly(std::string_view commandLine, std::string& output, int& exitCode,
                                           std::string& reason) {
  output.clear();
  if (program_ < 0) {
    reason = "no program has been written";
    return Start::Failed;
  }
  CommandWords command(commandLine);
  char* const* argv = command.Argv();

  int text[2];
  if (::pipe2(text, O_CLOEXEC) != 0) {
    reason = Reason(errno);
    return Start::Failed;
  }
  const int nothing = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_t pid;
  {
    HeldSignalsBlocked blocked;  // the child must not run this process's handlers
    pid = ::fork();
    if (pid == 0) {
      if (nothing >= 0) ::dup2(nothing, 0);
      ::dup2(text[1], 1);
      ::dup2(text[1], 2);
      ResetSignalsForNewProgram();
      if (Work() == AT_FDCWD || ::fchdir(Work()) == 0) ::fexecve(program_, argv, environ);
      const std::string failed = std::string("cannot start: ") + std::strerror(errno) + "\n";
      [[maybe_unused]] ssize_t n = ::write(1, failed.data(), failed.size());
      ::_exit(127);
    }
  }
  const int forkError = errno;
  ::close(text[1]);
  if (nothing >= 0) ::close(nothing);
  if (pid < 0) {
    ::close(text[0]);
    reason = Reason(forkError);
    return Start::Failed;
  }
  constexpr std::size_t kKept = 64 * 1024;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(text[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    output.append(buffer, std::min(static_cast<std::size_t>(n), kKept - std::min(kKept, output.size())));
  }
  ::close(text[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode = ExitCodeOf(status);
  return Start::Ran;
}

std::optional<std::string> PosixSystem::Variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void PosixSystem::SetVariable(std::string_view name, const std::optional<std::string>& value) {
  if (value) ::setenv(std::string(name).c_str(), value->c_str(), 1);
  else ::unsetenv(std::string(name).c_str());
}

std::string PosixSystem::UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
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
  const std::string text = "FirmwareVersion=" + record.FirmwareVersion + "\nUpdatedAt=" + record.UpdatedAt +
                           "\nPackageVersion=" + record.PackageVersion + "\n";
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
