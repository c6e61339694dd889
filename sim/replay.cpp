#include "sim/replay.h"

namespace pd::sim {

Recording ParseRecording(std::string_view text, std::string name) {
  Recording recording;
  recording.Name = std::move(name);
  bool inRun = false;
  int line = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view content = text.substr(pos, end - pos);
    pos = end + 1;
    ++line;
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (content.find_first_not_of(' ') == std::string_view::npos) continue;
    if (IsRunLine(content)) {
      if (inRun || !recording.Steps.empty()) {
        recording.EndLine = line;
        return recording;
      }
      inRun = true;
      continue;
    }
    std::string problem;
    std::optional<TranscriptTransfer> transfer = ParseTransfer(content, problem);
    if (!transfer) throw RecordingError(line, problem);
    recording.Steps.push_back(Recording::Step{line, std::move(*transfer)});
  }
  recording.EndLine = line + 1;
  return recording;
}

}  // namespace pd::sim
