#include "flashtool/os/console.h"

#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace pd {

std::string FormatV(const char* format, va_list args) {
  va_list copy;
  va_copy(copy, args);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, format, copy);
  va_end(copy);
  if (n < 0) return {};
  if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
  std::vector<char> big(static_cast<std::size_t>(n) + 1);
  std::vsnprintf(big.data(), big.size(), format, args);
  return std::string(big.data(), static_cast<std::size_t>(n));
}

std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string s = FormatV(format, args);
  va_end(args);
  return s;
}

void Console::Print(Stream stream, const char* format, va_list args) { Write(stream, FormatV(format, args)); }

void Console::Out(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(Stream::Out, format, args);
  va_end(args);
}

void Console::Err(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Print(Stream::Err, format, args);
  va_end(args);
}

StdConsole::StdConsole() {
#ifdef _WIN32
  // Bytes go out as they are; the console turns LF into a new line by itself.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
}

void StdConsole::Write(Stream stream, std::string_view bytes) {
  // Both streams are flushed at once so that their lines keep program order on one console.
  FILE* f = stream == Stream::Out ? stdout : stderr;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

bool StdConsole::ReadLine(std::string& line) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return true;
}

bool StdConsole::InputFailed() { return std::ferror(stdin) != 0; }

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
