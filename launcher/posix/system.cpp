#include "launcher/posix/system.h"
#include "launcher/posix/own_folders.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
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
  constexpr std::size_t kKept = kQuietOutputLimit;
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

}  // namespace pd::launcher
