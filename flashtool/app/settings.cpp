#include "flashtool/app/settings.h"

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

bool IsSeparator(char c) {
#ifdef _WIN32
  return c == '\\' || c == '/';
#else
  // A backslash is an ordinary character of a POSIX file name.
  return c == '/';
#endif
}

}  // namespace

ToolSettings LoadSettings(const WorkingFolder& folder, Console& console) {
  ToolSettings settings;

  if (std::optional<std::string> pdcheck = folder.Read("PDcheck.ini")) {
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

  if (std::optional<std::string> dummy = folder.Read("dummyByte.ini")) {
    settings.DummyByte = (!dummy->empty() && (*dummy)[0] == '1') ? 0xFF : 0x00;
    console.Out("Dummy Byte= %x\n", settings.DummyByte);
  }

  if (std::optional<std::string> output = folder.Read("OutputPath.ini")) {
    std::vector<std::string> lines = TextLines(*output, 1);
    settings.OutputPath = lines.empty() ? std::string() : lines[0];
    PrepareOutputFolder(folder, console, settings.OutputPath);
  }
  return settings;
}

void PrepareOutputFolder(const WorkingFolder& folder, Console& console, const std::string& outputPath) {
  console.Out("length: %zu\n", outputPath.size());
  // Any length is walked; nothing is cut to a fixed buffer.
  for (std::size_t i = 0; i < outputPath.size(); ++i) {
    if (!IsSeparator(outputPath[i])) continue;
    const std::string prefix = outputPath.substr(0, i + 1);
    if (folder.Exists(prefix)) {
      console.Out("folder%sexist.\n", prefix.c_str());
    } else {
      folder.MakeFolder(prefix);  // a failure is not reported
    }
  }
}

}  // namespace pd
