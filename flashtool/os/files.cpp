#include "flashtool/os/files.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

#include "flashtool/os/files_system.h"

namespace pd {

using namespace files_system;

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::filesystem::path WorkingFolder::Resolve(std::string_view name) const {
  std::filesystem::path p = PathFromUtf8(name);
  if (base_.empty() || p.is_absolute()) return p;
  return base_ / p;
}

namespace files_system {

std::string SystemReason(int error) { return std::generic_category().message(error); }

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

}  // namespace files_system

namespace {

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

// Cuts the file back to `length` after a write that did not all reach it. When even that fails,
// the reason of the write says that part of the bytes may stand in the file.
void CutBack(int fd, std::int64_t length, std::string& reason) {
  std::string why;
  if (!CutTo(fd, length, why)) reason += ", and the part written could not be removed: " + why;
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
    const std::int64_t n = WriteSome(fd_, bytes);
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
  const std::int64_t end = EndOf(fd_);
  if (Append(bytes, reason)) return true;
  if (end >= 0) CutBack(fd_, end, reason);
  return false;
}

bool OutputFile::Close(std::string& reason) {
  if (fd_ < 0) return true;
  const int fd = std::exchange(fd_, -1);
  if (CloseDescriptor(fd) != 0) {  // not retried: the descriptor is gone whatever it says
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
    CutBack(file.fd_, 0, why);
    if (reason) *reason = why;
    return false;
  }
  if (!file.Close(why)) {
    if (reason) *reason = why;
    return false;
  }
  return true;
}

bool WorkingFolder::Remove(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::remove(Resolve(name), ec);
}

}  // namespace pd
