#include "flashtool/os/files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pd {

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::optional<std::string> EnvironmentText(std::string_view name) {
#ifdef _WIN32
  const std::wstring wide(name.begin(), name.end());
  const wchar_t* value = _wgetenv(wide.c_str());
  if (value == nullptr) return std::nullopt;
  const std::u8string text = std::filesystem::path(value).u8string();
  return std::string(text.begin(), text.end());
#else
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
#endif
}

std::filesystem::path WorkingFolder::Resolve(std::string_view name) const {
  std::filesystem::path p = PathFromUtf8(name);
  if (base_.empty() || p.is_absolute()) return p;
  return base_ / p;
}

namespace {

std::string SystemReason(int error) { return std::generic_category().message(error); }

// What stands under the name, looked at without opening it (opening a device can have effects of
// its own, and a FIFO without a writer blocks the open).
enum class Kind { Regular, Missing, Other, Unknown };
Kind KindOf(const std::filesystem::path& path, std::string& reason) {
#ifdef _WIN32
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return Kind::Missing;
  if (ec) {
    reason = ec.message();
    return Kind::Unknown;
  }
  if (status.type() != std::filesystem::file_type::regular) {
    reason = kNotRegularFile;
    return Kind::Other;
  }
  return Kind::Regular;
#else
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
#endif
}

void CloseDescriptor(int fd) {
#ifdef _WIN32
  ::_close(fd);
#else
  ::close(fd);
#endif
}

// How OpenForWriting treats the name.
enum class Opening {
  Existing,       // a file that is there, left as it is
  CreateOrEmpty,  // created, or emptied when it is there
  CreateNew,      // created; fails (EEXIST) when anything is there
  Append,         // created when it is not there; every write goes to its end
  AppendAnyKind,  // as Append, also to a pipe or a device, waiting for a FIFO's reader
};

int CreationFlags(Opening opening) {
  switch (opening) {
    case Opening::CreateOrEmpty:
      return O_CREAT | O_TRUNC;
    case Opening::CreateNew:
      return O_CREAT | O_EXCL;
    case Opening::Append:
    case Opening::AppendAnyKind:
      return O_CREAT | O_APPEND;
    case Opening::Existing:
      break;
  }
  return 0;
}

// Opens for writing after KindOf has found a regular file or none (AppendAnyKind: without a look).
// The kind is checked again on the open file, since the name may have changed hands in between.
// -1, with the reason, on failure.
int OpenForWriting(const std::filesystem::path& path, Opening opening, std::string& reason) {
#ifdef _WIN32
  int fd = -1;
  const int flags = _O_WRONLY | _O_BINARY | _O_NOINHERIT | CreationFlags(opening);
  const errno_t error = _wsopen_s(&fd, path.c_str(), flags, _SH_DENYNO, _S_IREAD | _S_IWRITE);
  if (error != 0) {
    reason = SystemReason(error);
    return -1;
  }
  if (opening == Opening::AppendAnyKind) return fd;
  if (GetFileType(reinterpret_cast<HANDLE>(_get_osfhandle(fd))) != FILE_TYPE_DISK) {
    ::_close(fd);
    reason = kNotRegularFile;
    return -1;
  }
  return fd;
#else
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
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
#endif
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for reading in binary mode; null for anything else. The kind is looked at
// before the open and checked again on the open file, and the open itself does not wait (a FIFO
// put there in between would block it).
FileHandle OpenRegular(const std::filesystem::path& path) {
  std::string reason;
  if (KindOf(path, reason) != Kind::Regular) return nullptr;
#ifdef _WIN32
  // No FIFO can stand under a plain file name here; a folder or a device is no regular file.
  FileHandle file(_wfopen(path.c_str(), L"rb"));
  if (!file) return nullptr;
  struct _stat64 info;
  if (_fstat64(_fileno(file.get()), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return nullptr;
  return file;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  FileHandle file(::fdopen(fd, "rb"));
  if (!file) ::close(fd);
  return file;
#endif
}

// Up to `maxBytes` from where the file stands; nothing when a read fails.
std::optional<std::string> ReadUpTo(std::FILE* file, std::size_t maxBytes) {
  std::string bytes;
  char chunk[16384];
  while (bytes.size() < maxBytes) {
    const std::size_t want = std::min(sizeof chunk, maxBytes - bytes.size());
    const std::size_t got = std::fread(chunk, 1, want, file);
    bytes.append(chunk, got);
    if (got < want) {
      if (std::ferror(file)) return std::nullopt;
      break;
    }
  }
  return bytes;
}

std::optional<std::uint64_t> SizeOf(std::FILE* file) {
#ifdef _WIN32
  struct _stat64 info;
  if (_fstat64(_fileno(file), &info) != 0) return std::nullopt;
#else
  struct stat info;
  if (::fstat(fileno(file), &info) != 0) return std::nullopt;
#endif
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

std::optional<std::string> WorkingFolder::Read(std::string_view name, std::size_t maxBytes) const {
  FileHandle file = OpenRegular(Resolve(name));
  if (!file) return std::nullopt;
  return ReadUpTo(file.get(), maxBytes);
}

std::optional<std::uint64_t> WorkingFolder::RegularFileSize(std::string_view name) const {
  FileHandle file = OpenRegular(Resolve(name));
  if (!file) return std::nullopt;
  return SizeOf(file.get());
}

std::optional<WholeFile> WorkingFolder::ReadWhole(std::string_view name, std::uint64_t maxSize) const {
  FileHandle file = OpenRegular(Resolve(name));
  if (!file) return std::nullopt;
  WholeFile whole;
  const std::optional<std::uint64_t> size = SizeOf(file.get());
  if (!size) return std::nullopt;
  whole.size = *size;
  if (whole.size > maxSize) return whole;
  std::optional<std::string> bytes = ReadUpTo(file.get(), static_cast<std::size_t>(whole.size));
  if (!bytes) return std::nullopt;
  whole.bytes = std::move(*bytes);
  return whole;
}

OutputFile::~OutputFile() {
  if (fd_ >= 0) CloseDescriptor(fd_);
}

OutputFile::OutputFile(OutputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) CloseDescriptor(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

bool OutputFile::Append(std::string_view bytes, std::string& reason) {
  if (fd_ < 0) {
    reason = "the file is not open";
    return false;
  }
  while (!bytes.empty()) {
#ifdef _WIN32
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
    const int n = ::_write(fd_, bytes.data(), static_cast<unsigned>(chunk));
#else
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
#endif
    if (n < 0) {
      // A write past a file-size limit fails with EFBIG here (SIGXFSZ is ignored).
      reason = SystemReason(errno);
      return false;
    }
    if (n == 0) {
      reason = SystemReason(EIO);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool OutputFile::AppendWhole(std::string_view bytes, std::string& reason) {
  if (fd_ < 0) return Append(bytes, reason);
#ifdef _WIN32
  const long long end = ::_lseeki64(fd_, 0, SEEK_END);
#else
  const off_t end = ::lseek(fd_, 0, SEEK_END);
#endif
  if (Append(bytes, reason)) return true;
  if (end >= 0) {
#ifdef _WIN32
    ::_chsize_s(fd_, end);
#else
    [[maybe_unused]] const int result = ::ftruncate(fd_, end);
#endif
  }
  return false;
}

bool OutputFile::Close(std::string& reason) {
  if (fd_ < 0) return true;
  const int fd = std::exchange(fd_, -1);
#ifdef _WIN32
  const int result = ::_close(fd);
#else
  const int result = ::close(fd);  // not retried: the descriptor is gone whatever it says
#endif
  if (result != 0) {
    reason = SystemReason(errno);
    return false;
  }
  return true;
}

OutputFile WorkingFolder::Create(std::string_view name, std::string& reason) const {
  const std::filesystem::path path = Resolve(name);
  const Kind kind = KindOf(path, reason);
  if (kind != Kind::Regular && kind != Kind::Missing) return OutputFile();
  return OutputFile(OpenForWriting(path, Opening::CreateOrEmpty, reason));
}

OutputFile WorkingFolder::OpenForAppending(std::string_view name, std::string& reason, bool regularOnly) const {
  const std::filesystem::path path = Resolve(name);
  if (!regularOnly) return OutputFile(OpenForWriting(path, Opening::AppendAnyKind, reason));
  const Kind kind = KindOf(path, reason);
  if (kind != Kind::Regular && kind != Kind::Missing) return OutputFile();
  return OutputFile(OpenForWriting(path, Opening::Append, reason));
}

std::optional<std::string> WorkingFolder::WhyNotWritable(std::string_view name) const {
  const std::filesystem::path path = Resolve(name);
  std::string reason;
  switch (KindOf(path, reason)) {
    case Kind::Missing: {
      // Whether the folder takes the file: made and removed again. Made only where nothing stands,
      // so that nothing but this probe is removed.
      const int fd = OpenForWriting(path, Opening::CreateNew, reason);
      if (fd >= 0) {
        CloseDescriptor(fd);
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return std::nullopt;
      }
      if (KindOf(path, reason) != Kind::Regular) return reason;
      break;  // a file made there meanwhile: looked at as one found
    }
    case Kind::Regular:
      break;
    default:
      return reason;
  }
  const int fd = OpenForWriting(path, Opening::Existing, reason);
  if (fd < 0) return reason;
  CloseDescriptor(fd);
  return std::nullopt;
}

bool WorkingFolder::Write(std::string_view name, std::string_view bytes, std::string* reason) const {
  std::string why;
  OutputFile file = Create(name, why);
  if (!file.IsOpen()) {
    if (reason) *reason = why;
    return false;
  }
  if (!file.Append(bytes, why)) {
    // Emptied again, so that the start of the bytes ("PASS" of "PASS\r\n") cannot pass for all.
#ifdef _WIN32
    ::_chsize_s(file.fd_, 0);
#else
    [[maybe_unused]] const int result = ::ftruncate(file.fd_, 0);
#endif
    if (reason) *reason = why;
    return false;
  }
  if (!file.Close(why)) {
    if (reason) *reason = why;
    return false;
  }
  return true;
}

#ifdef _WIN32

// The C library's own calls, which take a name that ends in a separator (out\ or D:\ for
// example) as it is.
bool WorkingFolder::Exists(std::string_view name) const { return _waccess(Resolve(name).c_str(), 0) == 0; }

bool WorkingFolder::MakeFolder(std::string_view name) const { return _wmkdir(Resolve(name).c_str()) == 0; }

#else

bool WorkingFolder::Exists(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::exists(Resolve(name), ec);
}

bool WorkingFolder::MakeFolder(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::create_directory(Resolve(name), ec);
}

#endif

#ifdef _WIN32

void WorkingFolder::MakeFolders(std::string_view path, std::size_t maxLength,
                                const std::function<void(std::string_view)>& found) const {
  for (std::size_t i = 0; i < path.size() && i < maxLength; ++i) {
    if (path[i] != '\\' && path[i] != '/') continue;
    const std::string_view prefix = path.substr(0, i + 1);
    if (Exists(prefix)) {
      found(prefix);
    } else {
      MakeFolder(prefix);
    }
  }
}

#else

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

#endif

bool WorkingFolder::Remove(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::remove(Resolve(name), ec);
}

}  // namespace pd
