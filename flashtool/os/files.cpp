#include "flashtool/os/files.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <system_error>

#include <sys/stat.h>
#include <sys/types.h>
#ifdef _WIN32
#include <direct.h>
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace pd {

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::filesystem::path WorkingFolder::Resolve(std::string_view name) const {
  std::filesystem::path p = PathFromUtf8(name);
  if (base_.empty() || p.is_absolute()) return p;
  return base_ / p;
}

namespace {

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for reading in binary mode; null for anything else. The kind is checked
// on the open file, and the open itself does not wait (a FIFO without a writer would block it).
FileHandle OpenRegular(const std::filesystem::path& path) {
#ifdef _WIN32
  // No FIFO can stand under a plain file name here; a folder or a device is no regular file.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return nullptr;
  FileHandle file(_wfopen(path.c_str(), L"rb"));
  if (!file) return nullptr;
  struct _stat64 info;
  if (_fstat64(_fileno(file.get()), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return nullptr;
  return file;
#else
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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

}  // namespace

std::optional<std::string> WorkingFolder::Read(std::string_view name, std::size_t maxBytes) const {
  FileHandle file = OpenRegular(Resolve(name));
  if (!file) return std::nullopt;
  std::string bytes;
  char chunk[16384];
  while (bytes.size() < maxBytes) {
    const std::size_t want = std::min(sizeof chunk, maxBytes - bytes.size());
    const std::size_t got = std::fread(chunk, 1, want, file.get());
    bytes.append(chunk, got);
    if (got < want) {
      if (std::ferror(file.get())) return std::nullopt;
      break;
    }
  }
  return bytes;
}

std::optional<std::uint64_t> WorkingFolder::RegularFileSize(std::string_view name) const {
  FileHandle file = OpenRegular(Resolve(name));
  if (!file) return std::nullopt;
#ifdef _WIN32
  struct _stat64 info;
  if (_fstat64(_fileno(file.get()), &info) != 0) return std::nullopt;
#else
  struct stat info;
  if (::fstat(fileno(file.get()), &info) != 0) return std::nullopt;
#endif
  return static_cast<std::uint64_t>(info.st_size);
}

bool WorkingFolder::Write(std::string_view name, std::string_view bytes) const {
  std::ofstream out(Resolve(name), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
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
