/*
 * Gives a test a folder of its own and moves bytes in and out of it unchanged, with binary streams
 * so that line ends survive on Windows too.
 */
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

namespace pd::test {

TempDir::TempDir() {
  std::random_device rd;
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("pdtest-" + std::to_string(rd()));
    std::error_code ec;
    // An existing folder makes this return false, so a name already taken leads to another random
    // number and not to a shared folder.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // With the error code a failed removal stays silent; an exception leaving a destructor would end
  // the program.
  std::filesystem::remove_all(path_, ec);
}

void TempDir::WriteFile(const std::string& name, const std::string& bytes) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadWhole(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string TempDir::ReadFile(const std::string& name) const { return ReadWhole(path_ / name); }

bool TempDir::Exists(const std::string& name) const { return std::filesystem::exists(path_ / name); }

std::vector<std::string> Listing(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // The directory iterator promises no order, so sorting is what makes listings comparable.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace pd::test
