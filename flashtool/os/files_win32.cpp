// The files layer on Windows: the C library's descriptor calls with wide names.
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#include <sys/types.h>
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "flashtool/os/console.h"
#include "flashtool/os/files.h"
#include "flashtool/os/files_system.h"

namespace pd {

namespace files_system {

Kind KindOf(const std::filesystem::path& path, std::string& reason) {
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
}

int OpenForWriting(const std::filesystem::path& path, Opening opening, std::string& reason) {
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
}

int CloseDescriptor(int fd) { return ::_close(fd); }

std::int64_t WriteSome(int fd, std::string_view bytes) {
  const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1u << 30));
  return ::_write(fd, bytes.data(), static_cast<unsigned>(chunk));
}

std::int64_t EndOf(int fd) { return ::_lseeki64(fd, 0, SEEK_END); }

bool CutTo(int fd, std::int64_t length, std::string& reason) {
  const errno_t error = ::_chsize_s(fd, length);
  if (error == 0) return true;
  reason = SystemReason(error);
  return false;
}

FileHandle OpenRegular(const std::filesystem::path& path) {
  std::string reason;
  if (KindOf(path, reason) != Kind::Regular) return nullptr;
  // No FIFO can stand under a plain file name here; a folder or a device is no regular file.
  FileHandle file(_wfopen(path.c_str(), L"rb"));
  if (!file) return nullptr;
  struct _stat64 info;
  if (_fstat64(_fileno(file.get()), &info) != 0 || (info.st_mode & _S_IFMT) != _S_IFREG) return nullptr;
  return file;
}

std::optional<std::uint64_t> SizeOf(std::FILE* file) {
  struct _stat64 info;
  if (_fstat64(_fileno(file), &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace files_system

std::optional<std::string> EnvironmentText(std::string_view name) {
  const wchar_t* value = _wgetenv(WidenUtf8(name).c_str());
  if (value == nullptr) return std::nullopt;
  return NarrowToUtf8(value);
}

// The C library's own calls, which take a name that ends in a separator (out\ or D:\ for
// example) as it is.
bool WorkingFolder::Exists(std::string_view name) const { return _waccess(Resolve(name).c_str(), 0) == 0; }

bool WorkingFolder::MakeFolder(std::string_view name) const { return _wmkdir(Resolve(name).c_str()) == 0; }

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

}  // namespace pd
