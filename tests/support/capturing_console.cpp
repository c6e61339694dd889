#include "tests/support/capturing_console.h"

namespace pd {

void CapturingConsole::Write(Stream stream, std::string_view bytes) {
  (stream == Stream::Out ? out : err).append(bytes);
  both.append(bytes);
}

bool CapturingConsole::ReadLine(std::string& line, std::size_t maxLength) {
  if (inputPos_ >= input_.size()) return false;
  std::size_t end = input_.find('\n', inputPos_);
  if (end == std::string::npos) end = input_.size();
  line.assign(input_, inputPos_, end - inputPos_);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLength) {
    // As the standard input: cut after one character too many, the rest left unread.
    line.resize(maxLength + 1);
    inputPos_ += maxLength + 1;
    return true;
  }
  inputPos_ = end + 1;
  return true;
}

}  // namespace pd
