// The three settings files: the input is PDcheck.ini, dummyByte.ini and OutputPath.ini one after
// the other, separated by a NUL byte; a file whose part is missing does not exist. An output
// path that starts with '/' or climbs with ".." is skipped: its folders are made, and the fuzzer
// is not to make them outside its folder.
#include <cstdint>
#include <string>
#include <vector>

#include "flashtool/app/settings.h"
#include "fuzz/scratch.h"
#include "tests/support/capturing_console.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pd;
  const std::string_view text = fuzz::AsText(data, size);
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  while (parts.size() < 3 && from <= text.size()) {
    const std::size_t end = text.find('\0', from);
    parts.push_back(text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from));
    if (end == std::string_view::npos) break;
    from = end + 1;
  }
  if (parts.size() == 3 && (parts[2].starts_with('/') || parts[2].find("..") != std::string_view::npos)) return 0;

  fuzz::ClearScratch();
  const char* names[] = {"PDcheck.ini", "dummyByte.ini", "OutputPath.ini"};
  for (std::size_t i = 0; i < parts.size(); ++i) fuzz::WriteScratchFile(names[i], parts[i]);
  CapturingConsole console;
  const ToolSettings settings = LoadSettings(WorkingFolder(fuzz::ScratchFolder()), console);
  if (parts.size() < 3 && !settings.OutputPath.empty()) __builtin_trap();  // no OutputPath.ini, no path
  return 0;
}
