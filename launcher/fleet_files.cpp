#include "launcher/fleet_files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <io.h>
#include <sys/stat.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "launcher/package.h"

namespace pd::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordingPrefix = "pd-update-";
constexpr std::string_view kRecordingSuffix = ".rec";

std::string Reason(int error) { return std::strerror(error); }

int Close(int fd);

// Opens a regular file for writing at its end (`exclusive`: only a new one), never through a link.
// Anything else under the name (a FIFO, a device, a folder) is refused without waiting on it.
// -1, with the reason, when it could not be opened; errno tells EEXIST for an exclusive one.
int OpenForAppend(const fs::path& file, bool exclusive, std::string& reason) {
  // Its kind looked at first (as the tool does with its files); the open then checks once more.
  std::error_code ec;
  const fs::file_status kind = fs::symlink_status(file, ec);
  if (!ec && fs::exists(kind) && !fs::is_regular_file(kind) && !exclusive) {
    reason = "not a regular file";
    errno = EINVAL;
    return -1;
  }
#ifdef _WIN32
  const int flags = _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT | (exclusive ? _O_EXCL : 0);
  const int fd = _wopen(file.c_str(), flags, _S_IREAD | _S_IWRITE);
  struct _stat64 st {};
  const bool regular = fd >= 0 && _fstat64(fd, &st) == 0 && (st.st_mode & _S_IFREG) != 0;
#else
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | (exclusive ? O_EXCL : 0);
  const int fd = ::open(file.c_str(), flags, 0644);
  struct stat st {};
  const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
#endif
  if (fd < 0) reason = Reason(errno);
  if (fd < 0 || regular) return fd;
  Close(fd);
  reason = "not a regular file";
  errno = EINVAL;
  return -1;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    const int n = _write(fd, bytes.data(), static_cast<unsigned>(std::min<std::size_t>(bytes.size(), 1u << 20)));
#else
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// The file's size, where appending writes begin; -1 when it cannot be told.
long long EndOf(int fd) {
#ifdef _WIN32
  return _lseeki64(fd, 0, SEEK_END);
#else
  return ::lseek(fd, 0, SEEK_END);
#endif
}

void CutTo(int fd, long long size) {
#ifdef _WIN32
  _chsize_s(fd, size);
#else
  [[maybe_unused]] const int cut = ::ftruncate(fd, size);
#endif
}

int Close(int fd) {
#ifdef _WIN32
  return _close(fd);
#else
  return ::close(fd);
#endif
}

// A recording's name stamps the time without separators: 20261216T185302Z.
std::string CompactStamp(std::string_view stamp) {
  std::string compact;
  for (char c : stamp)
    if (c != '-' && c != ':') compact += c;
  return compact;
}

bool IsRecordingName(const std::string& name) {
  return name.size() > kRecordingPrefix.size() + kRecordingSuffix.size() && name.starts_with(kRecordingPrefix) &&
         name.ends_with(kRecordingSuffix);
}

// Recordings sort by their stamps; of one stamp, "-2" and on came later than the plain name.
bool RecordedEarlier(const std::string& a, const std::string& b) {
  const auto stem = [](const std::string& name) {
    std::string s = name.substr(0, name.size() - kRecordingSuffix.size());
    const std::size_t dash = s.find('-', kRecordingPrefix.size());
    const std::string stamp = s.substr(0, dash);
    const unsigned long number = dash == std::string::npos ? 1 : std::strtoul(s.c_str() + dash + 1, nullptr, 10);
    return std::pair{stamp, number};
  };
  return stem(a) < stem(b);
}

}  // namespace

bool AppendToLog(const fs::path& folder, std::string_view block, std::string& reason) {
  const fs::path log = folder / std::string(kLogFileName);
  std::error_code ec;
  const std::uintmax_t size = fs::is_regular_file(log, ec) ? fs::file_size(log, ec) : 0;
  if (!ec && size > 0 && size + block.size() > kLogLimit) {
    fs::rename(log, folder / std::string(kOlderLogFileName), ec);
    if (ec) {
      reason = ec.message();
      return false;
    }
  }
  const int fd = OpenForAppend(log, false, reason);
  if (fd < 0) return false;
  const auto before = EndOf(fd);
  const bool written = WriteAll(fd, block);
  const int error = errno;
  // A block written in part (a full disk, a file-size limit) is cut off again: the log holds
  // whole blocks only.
  if (!written && before >= 0) CutTo(fd, before);
  if (Close(fd) != 0 && written) {
    reason = Reason(errno);
    return false;
  }
  if (!written) reason = Reason(error);
  return written;
}

std::optional<fs::path> NewRecording(const fs::path& folder, std::string_view utcStamp, std::string& reason) {
  const std::string base = std::string(kRecordingPrefix) + CompactStamp(utcStamp);
  std::optional<fs::path> made;
  for (int n = 1; n < 100 && !made; ++n) {
    const fs::path file =
        folder / (base + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(kRecordingSuffix));
    const int fd = OpenForAppend(file, true, reason);
    if (fd >= 0) {
      Close(fd);
      made = file;
    } else if (errno != EEXIST) {
      return std::nullopt;
    }
  }
  if (!made) {
    reason = "every name for this run's recording is taken";
    return std::nullopt;
  }

  std::vector<std::string> recordings;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsRecordingName(name) && it->is_regular_file(ec)) recordings.push_back(name);
  }
  std::sort(recordings.begin(), recordings.end(), RecordedEarlier);
  for (std::size_t i = 0; i + kRecordingsKept < recordings.size(); ++i) fs::remove(folder / recordings[i], ec);
  return made;
}

}  // namespace pd::launcher
