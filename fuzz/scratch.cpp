/*
 * Gives a fuzzing process one temporary folder and turns inputs into files in it. ClearScratch and
 * WriteScratchFile both reach it through ScratchFolder, so whichever call comes first creates it.
 */
#include "fuzz/scratch.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace pd::fuzz {
namespace {

struct Scratch {
  Scratch() {
    // In memory where the system offers it: every input becomes files.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string pattern = (base / "pd-fuzz-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp needs a writable, null-terminated array and replaces the X's in place, so the path
    // is taken from the buffer afterwards.
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("no scratch folder");
    path = buffer.data();
  }
  ~Scratch() {
    std::error_code ignored;
    // The error-code overload is used because an exception leaving a destructor would end the
    // process.
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path;
};

}  // namespace

const std::filesystem::path& ScratchFolder() {
  static const Scratch scratch;
  return scratch.path;
}

void ClearScratch(std::initializer_list<std::string_view> keep) {
  for (const auto& entry : std::filesystem::directory_iterator(ScratchFolder())) {
    const std::string name = entry.path().filename().string();
    // Whole names are compared, at the top level only; a folder not listed goes with its contents.
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::filesystem::remove_all(entry.path());
  }
}

void WriteScratchFile(std::string_view name, std::string_view bytes) {
  std::ofstream file(ScratchFolder() / std::string(name), std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!file) throw std::runtime_error("scratch file not written");
}

// The view borrows the input's bytes, zero bytes included, and is valid only as long as they are.
std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace pd::fuzz
