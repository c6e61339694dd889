// What the files layer (files.h) asks of the system, for its own sources alone: files.cpp holds
// what every system shares, files_posix.cpp and files_win32.cpp the calls of each.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pd::files_system {

std::string SystemReason(int error);

// What stands under the name, looked at without opening it (opening a device can have effects of
// its own, and a FIFO without a writer blocks the open).
enum class Kind { Regular, Missing, Other, Unknown };
Kind KindOf(const std::filesystem::path& path, std::string& reason);

// How OpenForWriting treats the name.
enum class Opening {
  Existing,       // a file that is there, left as it is
  CreateOrEmpty,  // created, or emptied when it is there
  CreateNew,      // created; fails (EEXIST) when anything is there
  Append,         // created when it is not there; every write goes to its end
  AppendAnyKind,  // as Append, also to a pipe or a device, waiting for a FIFO's reader
};
// The open flags of creation that go with the opening (the same names on every system).
int CreationFlags(Opening opening);

// Opens for writing after KindOf has found a regular file or none (AppendAnyKind: without a look).
// The kind is checked again on the open file, since the name may have changed hands in between.
// -1, with the reason, on failure.
int OpenForWriting(const std::filesystem::path& path, Opening opening, std::string& reason);
// Closes a descriptor; what the system's close returned (errno set on failure).
int CloseDescriptor(int fd);
// Writes some of the bytes once (a write cut by a signal is retried): the count written, or -1
// with errno set.
std::int64_t WriteSome(int fd, std::string_view bytes);
// Where the file ends, or -1 when it has no end to seek (a pipe).
std::int64_t EndOf(int fd);
// Cuts the file to `length` bytes. False, with the system's reason, when it stays as it was.
bool CutTo(int fd, std::int64_t length, std::string& reason);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Opens a regular file for reading in binary mode; null for anything else. The kind is looked at
// before the open and checked again on the open file, and the open itself does not wait (a FIFO
// put there in between would block it).
FileHandle OpenRegular(const std::filesystem::path& path);
// The open file's size, or nothing when the system does not say it.
std::optional<std::uint64_t> SizeOf(std::FILE* file);

}  // namespace pd::files_system
