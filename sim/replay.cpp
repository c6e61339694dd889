#include "sim/replay.h"

#include <cstdio>

#include "flashtool/i2c/i2c.h"

namespace pd::sim {

Recording::Step Recording::StepList::operator[](std::size_t i) const {
  const Place& place = places_.at(i);
  std::string_view line(text_);
  line = line.substr(place.Offset, line.find('\n', place.Offset) - place.Offset);
  std::string problem;
  std::optional<TranscriptTransfer> transfer = ParseTransfer(line, problem);
  // Every line was read once when the file was: it reads the same now.
  if (!transfer) throw std::logic_error("recording line " + std::to_string(place.Line) + ": " + problem);
  return Step{static_cast<int>(place.Line), std::move(*transfer)};
}

Recording ParseRecording(std::string text, std::string name) {
  if (text.size() > kMaxRecordingSize) {
    throw RecordingError(1, "the recording is larger than " + std::to_string(kMaxRecordingSize >> 20) + " MB");
  }
  Recording recording;
  recording.Name = std::move(name);
  std::vector<Recording::StepList::Place>& places = recording.Steps.places_;
  const std::string_view all(text);
  bool inRun = false;
  bool ended = false;  // at the next run line
  int line = 0;
  std::size_t pos = 0;
  std::string problem;
  while (pos < all.size()) {
    const std::size_t end = all.find('\n', pos);
    ++line;
    if (end == std::string_view::npos) {
      // A last line without its line end is one the recording was cut in (a full disk, a
      // file-size limit): the recording ends before it.
      recording.EndLine = line;
      ended = true;
      break;
    }
    const std::size_t start = pos;
    std::string_view content = all.substr(pos, end - pos);
    pos = end + 1;
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (content.find_first_not_of(' ') == std::string_view::npos) continue;
    if (IsRunLine(content)) {
      if (inRun || !places.empty() || recording.FailedOpening) {
        recording.EndLine = line;
        ended = true;
        break;
      }
      inRun = true;
      recording.RunLine = line;
      recording.Run = ParseRunLine(content, problem);
      if (!recording.Run) throw RecordingError(line, problem);
      continue;
    }
    if (places.empty() && !recording.FailedOpening && IsOpeningLine(content)) {
      recording.FailedOpening = ParseOpening(content, problem);
      if (!recording.FailedOpening) throw RecordingError(line, problem);
      continue;
    }
    if (!ParseTransfer(content, problem)) throw RecordingError(line, problem);
    places.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(line)});
  }
  if (!ended) recording.EndLine = line + 1;
  recording.Steps.text_ = std::move(text);
  return recording;
}

bool ReplayOpening(const Recording& recording, const I2cConnectionSettings& settings) {
  const std::uint32_t speedKHz = BusSpeedHz(settings.BusSpeed) / 1000;
  if (recording.Run && (recording.Run->SlaveAddress != settings.SlaveAddress || recording.Run->SpeedKHz != speedKHz)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  ": the recorded run opened slave address 0x%02X at %u kHz, this run opens 0x%02X at %u kHz",
                  static_cast<unsigned>(recording.Run->SlaveAddress), static_cast<unsigned>(recording.Run->SpeedKHz),
                  static_cast<unsigned>(settings.SlaveAddress), static_cast<unsigned>(speedKHz));
    throw ReplayError(recording.Name + ", line " + std::to_string(recording.RunLine) + text);
  }
  if (!recording.FailedOpening) return true;
  const TranscriptOpening& failed = *recording.FailedOpening;
  if (!failed.Threw) return false;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failed.Code));
  throw PlatformException(failed.Code, failed.Message.empty() ? std::string("the recorded platform call failed with ") + code
                                                              : failed.Message);
}

}  // namespace pd::sim
