// Console streams of the flash tool.
//
// The tool prints formatted text on standard output and on the standard error stream, and the
// shell reads lines from standard input. Text is handled as bytes (UTF-8 for anything that came
// from the command line); this class is the one owner of how those bytes reach the console, so
// no other code cares about wide/narrow stream orientation or wchar_t width. The progress mark
// is the single byte 0xDB everywhere in the tool; only the console decides what a terminal gets
// for it (the full block, see StdConsole).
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
  // Formats and writes; a console that does not need the text may take the format unformatted.
  virtual void Print(Stream stream, const char* format, va_list args);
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

// The bytes as a UTF-8 terminal should get them: each progress mark (a 0xDB that is not part of
// well-formed UTF-8) becomes U+2588 FULL BLOCK, the glyph a code page 437 console shows for it.
std::string MarksAsFullBlocks(std::string_view bytes);

#ifdef _WIN32
// UTF-8 text as the UTF-16 the system's wide calls take (paths, runtime strings, console text).
std::wstring WidenUtf8(std::string_view utf8);
// The system's UTF-16 text (messages, runtime strings) as the UTF-8 this console takes.
std::string NarrowToUtf8(std::wstring_view wide);
#endif

// Called first thing in a process, before it opens anything. A standard descriptor closed at the
// start (`<&- >&- 2>&-`, as a service manager or a script may start a program) would go to the
// first file the process opens, and the text meant for that stream (its own, and that of the
// programs it starts, which inherit it) into that file: each closed one is taken by the null
// device first, so that a closed stream only loses its text. Nothing to do on Windows, whose
// missing standard handles are no descriptors a file could take.
void ReserveStandardStreams();

// The process's own standard streams. Redirected to a file or a pipe, a stream gets the bytes
// unchanged on every system (no CR is added before LF). A Windows console gets UTF-8 as text and
// every other byte in its output code page, so the mark 0xDB is the block of code page 437 (on a
// console set to the UTF-8 code page, the block U+2588). Elsewhere a terminal whose character set
// (the locale's, LC_ALL / LC_CTYPE / LANG) is UTF-8 gets the mark as U+2588; a terminal of any
// other character set gets the byte 0xDB.
class StdConsole final : public Console {
 public:
  StdConsole();
  void Write(Stream stream, std::string_view bytes) override;
  bool ReadLine(std::string& line, std::size_t maxLength) override;
  bool InputFailed() override;

 private:
  // Per stream (Out, Err): a terminal whose character set is UTF-8.
  bool utf8Terminal_[2] = {false, false};
};

}  // namespace pd
