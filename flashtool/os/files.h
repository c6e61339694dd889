// Files and folders. Names handed in are UTF-8 text as it came from the command line or a
// settings file; they are resolved against the run's working folder (the current directory of
// the process, or a folder a test chose).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pd {

// The reason given for a name that stands for anything but a regular file where one is meant.
inline constexpr const char* kNotRegularFile = "not a regular file";

// A regular file's size and bytes, both taken from one opening.
struct WholeFile {
  std::uint64_t size = 0;  // the size the open file had
  std::string bytes;       // what reading it delivered: fewer than `size` when it was cut meanwhile
};

// A file open for writing, taking bytes as they come (the read-back's blocks). Every write goes
// to the system at once, so a failure is known at the write that met it.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile();
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  // Writes all the bytes at the end of what was written. False, with the system's reason in
  // `reason`, when they did not all reach the file (a full disk, a file-size limit).
  bool Append(std::string_view bytes, std::string& reason);
  // As Append, but all or nothing: when the bytes did not all reach the file, it is cut back to
  // where it ended before them, so that a line cannot stand there in part.
  bool AppendWhole(std::string_view bytes, std::string& reason);
  // Closes the file. False, with the reason, when the system reported an error at the close.
  bool Close(std::string& reason);
  // Takes a descriptor the caller opened for writing (and checked to be the kind of file it
  // means); it is closed with this object.
  static OutputFile FromDescriptor(int fd) { return OutputFile(fd); }

 private:
  friend class WorkingFolder;
  explicit OutputFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

class WorkingFolder {
 public:
  // Empty: the process's current directory.
  explicit WorkingFolder(std::filesystem::path base = {}) : base_(std::move(base)) {}

  // The name as a path under this folder (absolute names stay as they are).
  std::filesystem::path Resolve(std::string_view name) const;

  // At most `maxBytes` from the start of a regular file (a link to one counts), or nothing when
  // it cannot be opened or is no regular file: a folder, a FIFO or a device such as /dev/zero
  // is never opened for reading, so it can neither block nor feed endless bytes. A caller that
  // refuses files above a limit asks for one byte more than the limit.
  std::optional<std::string> Read(std::string_view name, std::size_t maxBytes) const;
  // Size of a regular file (a link to one counts), or nothing when there is none of that name.
  // Only for a look at the size: bytes read on a later opening may be another file's.
  std::optional<std::uint64_t> RegularFileSize(std::string_view name) const;
  // Size and bytes of a regular file from one opening (kinds as Read), so that a file replaced or
  // cut in between cannot give the size of one and the bytes of another. The bytes are read only
  // when the size is at most `maxSize`, and never more than the size; the caller compares their
  // count with it. Nothing when the file cannot be opened or a read fails.
  std::optional<WholeFile> ReadWhole(std::string_view name, std::uint64_t maxSize) const;
  // Creates or empties the file and writes the bytes unchanged. False when that failed, with the
  // reason in `reason` when one is asked for. Only a regular file is written (see Create).
  bool Write(std::string_view name, std::string_view bytes, std::string* reason = nullptr) const;
  // Creates the file, or empties a regular file (a link to one counts) of that name, for writing.
  // A name that stands for anything else (a folder, a FIFO, a device such as /dev/full) is
  // refused before anything opens it, since opening some devices has effects of its own. Not
  // open, with the reason in `reason`, when it could not be made.
  OutputFile Create(std::string_view name, std::string& reason) const;
  // Opens a file for appending, or creates it. With `regularOnly` anything but a regular file (a
  // link to one counts) is refused as by Create, with the reason kNotRegularFile; without it, what
  // stands under the name is opened as it is (a pipe a test reads, /dev/fd/3), and may block.
  OutputFile OpenForAppending(std::string_view name, std::string& reason, bool regularOnly = true) const;
  // Whether a file of that name can be written later, leaving it as it is now: nothing when it is
  // a regular file that opens for writing (it is opened, not emptied, and closed again), or when
  // there is none and the folder takes a new one (it is made and removed again); otherwise the
  // reason ("not a regular file", "Permission denied").
  std::optional<std::string> WhyNotWritable(std::string_view name) const;
  // True when a file or folder of that name exists.
  bool Exists(std::string_view name) const;
  // Creates one folder (its parent must exist). False when that failed.
  bool MakeFolder(std::string_view name) const;
  // Walks the folder prefixes of `path` in order (each up to and including a separator, none
  // longer than `maxLength`): `found` is called with a prefix that names an existing folder, a
  // missing one is created (a failure is not reported). On POSIX each step looks up one name in
  // the folder of the step before, so the time grows with the path's length, not with its
  // square, and the walk ends where a prefix can be neither found nor made; Windows tries every
  // prefix (a UNC name's \\server\ is no folder, its share is).
  void MakeFolders(std::string_view path, std::size_t maxLength,
                   const std::function<void(std::string_view prefix)>& found) const;
  // Removes a file; false when it was not there or could not be removed.
  bool Remove(std::string_view name) const;

 private:
  std::filesystem::path base_;
};

std::filesystem::path PathFromUtf8(std::string_view text);

// An environment variable's value as UTF-8 text; nothing when it is not set.
std::optional<std::string> EnvironmentText(std::string_view name);

}  // namespace pd
