#include "tests/support/capturing_console.h"

namespace pd {

void CapturingConsole::Write(Stream stream, std::string_view bytes) {
  (stream == Stream::Out ? out : err).append(bytes);
  both.append(bytes);
}

bool CapturingConsole::ReadLine(std::string& line) {
  if (inputPos_ >= input_.size()) return false;
  std::size_t end = input_.find('\n', inputPos_);
  if (end == std::string::npos) end = input_.size();
  line.assign(input_, inputPos_, end - inputPos_);
  inputPos_ = end + 1;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

}  // namespace pd
