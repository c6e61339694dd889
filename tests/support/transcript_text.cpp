/*
 * Splits transcript text into lines and passes them through the tool's parser, either back to
 * request text or sorted into console and transfer lines. A line that does not parse is reported
 * as a test failure, and the work goes on.
 */
#include "tests/support/transcript_text.h"

#include <gtest/gtest.h>

namespace pd::test {

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

TranscriptTransfer TransferOf(const std::string& line) {
  std::string problem;
  std::optional<TranscriptTransfer> transfer = ParseTransfer(line, problem);
  if (!transfer) {
    ADD_FAILURE() << "not a transfer line: \"" << line << "\": " << problem;
    // ADD_FAILURE does not end the test, so an empty transfer stands in and Requests still gives
    // one entry per line.
    return {};
  }
  return *transfer;
}

std::string RequestOf(const std::string& line) {
  const TranscriptTransfer t = TransferOf(line);
  return FormatRequest(t.Kind, t.Out, t.ReadCount);
}

std::vector<std::string> Requests(const std::vector<std::string>& lines) {
  std::vector<std::string> requests;
  for (const std::string& line : lines) requests.push_back(RequestOf(line));
  return requests;
}

std::string WithoutConsoleLines(const std::string& recording) {
  std::string kept;
  for (const std::string& line : TextLines(recording)) {
    // TextLines took the line end off, so it is put back here.
    if (!IsConsoleLine(line)) kept += line + "\n";
  }
  return kept;
}

std::string ConsoleTextOf(const std::string& recording, bool error) {
  std::string text;
  for (const std::string& line : TextLines(recording)) {
    if (!IsConsoleLine(line)) continue;
    std::string problem;
    const std::optional<TranscriptConsole> console = ParseConsoleLine(line, problem);
    if (!console) {
      ADD_FAILURE() << "not a console line: \"" << line << "\": " << problem;
      continue;
    }
    // Both streams share the recording; text of the other one is passed over.
    if (console->Error == error) text += console->Text;
  }
  return text;
}

}  // namespace pd::test
