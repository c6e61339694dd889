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
  std::optional<std::uint64_t> RegularFileSize(std::string_view name) const;
  // Creates or empties the file and writes the bytes unchanged. False when that failed.
  bool Write(std::string_view name, std::string_view bytes) const;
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

}  // namespace pd
