// Files and folders. Names handed in are UTF-8 text as it came from the command line or a
// settings file; they are resolved against the run's working folder (the current directory of
// the process, or a folder a test chose).
#pragma once

#include <filesystem>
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

  // Whole content of a file, or nothing when it cannot be opened.
  std::optional<std::string> Read(std::string_view name) const;
  // Creates or empties the file and writes the bytes unchanged. False when that failed.
  bool Write(std::string_view name, std::string_view bytes) const;
  // True when a file or folder of that name exists.
  bool Exists(std::string_view name) const;
  // Creates one folder (its parent must exist). False when that failed.
  bool MakeFolder(std::string_view name) const;
  // Removes a file; false when it was not there or could not be removed.
  bool Remove(std::string_view name) const;

 private:
  std::filesystem::path base_;
};

std::filesystem::path PathFromUtf8(std::string_view text);

}  // namespace pd
