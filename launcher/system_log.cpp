#include "launcher/system_log.h"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace pd::launcher {
namespace {

std::string OneLine(std::string_view value) {
  std::string text(value);
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
  }
  return text;
}

}  // namespace

int EventId(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Confirmed: return 100;
    case RunOutcome::NotConfirmed: return 101;
    case RunOutcome::Failed: return 102;
    case RunOutcome::NotForThisPc: return 103;
    case RunOutcome::Refused: return 104;
  }
  return 102;
}

std::string_view OutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Confirmed: return "confirmed";
    case RunOutcome::NotConfirmed: return "not confirmed";
    case RunOutcome::Failed: return "failed";
    case RunOutcome::NotForThisPc: return "not applicable";
    case RunOutcome::Refused: return "refused";
  }
  return "failed";
}

std::string_view SeverityName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Confirmed: return "notice";
    case RunOutcome::NotConfirmed: return "warning";
    case RunOutcome::Failed: return "err";
    case RunOutcome::NotForThisPc: return "info";
    case RunOutcome::Refused: return "warning";
  }
  return "err";
}

std::string OneLineText(const SystemLogEntry& entry) {
  std::string text = std::string(kSystemLogSource) + " " + std::string(OutcomeName(entry.Outcome)) + ":";
  bool first = true;
  for (const auto& [key, value] : entry.Facts) {
    text += (first ? " " : "; ") + OneLine(key) + ": " + OneLine(value);
    first = false;
  }
  return text;
}

std::string EventText(const SystemLogEntry& entry) {
  std::string text = std::string(kSystemLogSource) + " " + std::string(OutcomeName(entry.Outcome));
  for (const auto& [key, value] : entry.Facts) text += "\r\n" + OneLine(key) + ": " + OneLine(value);
  return text;
}

std::string SimulatedSystemLogLine(std::string_view utcTime, const SystemLogEntry& entry) {
  return std::string(utcTime) + " " + std::string(kSystemLogSource) + ": " + std::string(SeverityName(entry.Outcome)) +
         ": " + OneLineText(entry) + "\n";
}

bool AppendToSimulatedSystemLog(const std::filesystem::path& file, std::string_view utcTime,
                                const SystemLogEntry& entry, std::string& reason) {
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  std::ofstream out(file, std::ios::binary | std::ios::app);
  const std::string line = SimulatedSystemLogLine(utcTime, entry);
  if (out) out.write(line.data(), static_cast<std::streamsize>(line.size()));
  if (out) out.flush();
  if (!out) {
    reason = "\"" + file.string() + "\" cannot be written: " + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace pd::launcher
