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

}  // namespace pd::test
