// A fresh temporary folder, removed with everything in it at the end of the test.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pd::test {

// The whole content of a file, as bytes; empty when it cannot be read.
std::string ReadWhole(const std::filesystem::path& file);

// The names in a folder, sorted.
std::vector<std::string> Listing(const std::filesystem::path& folder);

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  void WriteFile(const std::string& name, const std::string& bytes) const;
  std::string ReadFile(const std::string& name) const;
  bool Exists(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace pd::test
