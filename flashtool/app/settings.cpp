#include "flashtool/app/settings.h"

#include <climits>
#include <optional>
#include <string_view>
#include <vector>

namespace pd {
namespace {

// Splits text-file content into lines as a text stream reads them: a line ends at LF, a CR just
// before the LF is dropped, the last line needs no LF.
std::vector<std::string> TextLines(std::string_view content, std::size_t maxLines) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (lines.size() < maxLines && pos < content.size()) {
    std::size_t end = content.find('\n', pos);
    bool hasEnd = end != std::string_view::npos;
    if (!hasEnd) end = content.size();
    std::string line(content.substr(pos, end - pos));
    if (hasEnd && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    pos = hasEnd ? end + 1 : end;
  }
  return lines;
}

// The longest path name the system's calls take (PATH_MAX less its terminating NUL on POSIX;
// Windows' long-path limit).
#ifdef _WIN32
constexpr std::size_t kLongestPathName = 32767;
#else
constexpr std::size_t kLongestPathName = PATH_MAX - 1;
#endif

// The settings use three short lines and one byte; what stands beyond this is never read.
constexpr std::size_t kSettingsReadLimit = 64 * 1024;

}  // namespace

ToolSettings LoadSettings(const WorkingFolder& folder, Console& console) {
  ToolSettings settings;

  if (std::optional<std::string> pdcheck = folder.Read("PDcheck.ini", kSettingsReadLimit)) {
    std::vector<std::string> lines = TextLines(*pdcheck, 3);
    lines.resize(3);  // missing lines read as empty
    auto first = [](const std::string& line) { return line.empty() ? '\0' : line[0]; };
    console.Out("CheckPD= %c\n", first(lines[0]));
    console.Out("FwVer Style= %c,0=DEC,1=HEX \n", first(lines[1]));
    console.Out("ReDriver Set= %c\n", first(lines[2]));
    settings.CheckPD = first(lines[0]) == '1';
    settings.FwVerStyle = first(lines[1]) == '1';
    settings.ReDriverSet = first(lines[2]) == '1';
  }

  if (std::optional<std::string> dummy = folder.Read("dummyByte.ini", 1)) {
    settings.DummyByte = (!dummy->empty() && (*dummy)[0] == '1') ? 0xFF : 0x00;
    console.Out("Dummy Byte= %x\n", settings.DummyByte);
  }

  if (std::optional<std::string> output = folder.Read("OutputPath.ini", kSettingsReadLimit)) {
    std::vector<std::string> lines = TextLines(*output, 1);
    settings.OutputPath = lines.empty() ? std::string() : lines[0];
    PrepareOutputFolder(folder, console, settings.OutputPath);
  }
  return settings;
}

void PrepareOutputFolder(const WorkingFolder& folder, Console& console, const std::string& outputPath) {
  console.Out("length: %zu\n", outputPath.size());
  // Walked up to the longest name the system takes, not cut to a fixed buffer; beyond it no
  // folder can be made or found, so the walk ends there, as quietly as any folder that cannot
  // be made.
  folder.MakeFolders(outputPath, kLongestPathName, [&](std::string_view prefix) {
    console.Out("folder%sexist.\n", std::string(prefix).c_str());
  });
}

}  // namespace pd
