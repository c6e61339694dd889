// Console streams of the flash tool.
//
// The tool prints formatted text on standard output and on the standard error stream, and the
// shell reads lines from standard input. Text is handled as bytes (UTF-8 for anything that came
// from the command line); this class is the one owner of how those bytes reach the console, so
// no other code cares about wide/narrow stream orientation or wchar_t width. The progress mark
// is the single byte 0xDB, written as it is.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>
#include <vector>

// The formats follow the C standard (as glibc and MinGW's own printf implement it, "%zu" included),
// not the older Microsoft C library's reading of them.
#ifdef __MINGW32__
#define PD_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define PD_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#endif

namespace pd {

enum class Stream { Out, Err };

class Console {
 public:
  virtual ~Console() = default;

  // Writes the bytes to one stream, unchanged.
  virtual void Write(Stream stream, std::string_view bytes) = 0;
  // Reads one line of standard input without its line end (a CR before the LF is dropped).
  // False at the end of input or on an input error. No more than maxLength + 1 characters are
  // taken: a line that comes back longer than maxLength was cut there, and the rest of it is
  // left unread (input without line ends, such as /dev/zero, cannot fill the memory).
  virtual bool ReadLine(std::string& line, std::size_t maxLength) = 0;
  // True when standard input is already in a failed state.
  virtual bool InputFailed() = 0;

  // printf-style output; "%c" with 0xDB writes the byte 0xDB.
  void Out(const char* format, ...) PD_PRINTF_FORMAT(2, 3);
  void Err(const char* format, ...) PD_PRINTF_FORMAT(2, 3);
  void Print(Stream stream, const char* format, va_list args);
};

// printf into a std::string.
std::string Format(const char* format, ...) PD_PRINTF_FORMAT(1, 2);
std::string FormatV(const char* format, va_list args);

// The bytes cut into runs that are well-formed UTF-8 and runs that are not (such as the progress
// mark 0xDB), in order. A console that shows UTF-16 text takes the first kind as UTF-8 and the
// second as bytes of its own code page.
struct ConsoleTextRun {
  bool Utf8;
  std::string_view Bytes;
};
std::vector<ConsoleTextRun> SplitUtf8Runs(std::string_view bytes);

// The process's own standard streams. Redirected to a file or a pipe, a stream gets the bytes
// unchanged on every system (no CR is added before LF). A Windows console gets UTF-8 as text and
// every other byte in its output code page, so the mark 0xDB is the block of code page 437.
class StdConsole final : public Console {
 public:
  StdConsole();
  void Write(Stream stream, std::string_view bytes) override;
  bool ReadLine(std::string& line, std::size_t maxLength) override;
  bool InputFailed() override;
};

// A console that keeps what is written, for tests and for callers that capture output.
class CapturingConsole final : public Console {
 public:
  explicit CapturingConsole(std::string input = {}) : input_(std::move(input)) {}
  void Write(Stream stream, std::string_view bytes) override;
  bool ReadLine(std::string& line, std::size_t maxLength) override;
  bool InputFailed() override { return false; }

  std::string out;
  std::string err;
  // Both streams in the order written, for checks of interleaving.
  std::string both;

 private:
  std::string input_;
  std::size_t inputPos_ = 0;
};

}  // namespace pd
