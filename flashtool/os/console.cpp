#include "flashtool/os/console.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <unistd.h>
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

namespace {

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0 when there is none.
std::size_t Utf8SequenceLength(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (s.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

std::vector<ConsoleTextRun> SplitUtf8Runs(std::string_view bytes) {
  std::vector<ConsoleTextRun> runs;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const bool utf8 = Utf8SequenceLength(bytes.substr(pos)) > 0;
    while (pos < bytes.size()) {
      const std::size_t n = Utf8SequenceLength(bytes.substr(pos));
      if ((n > 0) != utf8) break;
      pos += n > 0 ? n : 1;
    }
    runs.push_back({utf8, bytes.substr(start, pos - start)});
  }
  return runs;
}

namespace {
constexpr char kMarkByte = static_cast<char>(0xDB);
constexpr std::string_view kFullBlockUtf8 = "\xE2\x96\x88";
}  // namespace

std::string MarksAsFullBlocks(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size());
  for (const ConsoleTextRun& run : SplitUtf8Runs(bytes)) {
    if (run.Utf8) {
      text.append(run.Bytes);
      continue;
    }
    for (const char c : run.Bytes) {
      if (c == kMarkByte) {
        text.append(kFullBlockUtf8);
      } else {
        text.push_back(c);
      }
    }
  }
  return text;
}

#ifdef _WIN32
std::wstring WidenUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int size = static_cast<int>(utf8.size());
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), n);
  return wide;
}

std::string NarrowToUtf8(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int size = static_cast<int>(wide.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), size, utf8.data(), n, nullptr, nullptr);
  return utf8;
}

namespace {

// The console behind a standard stream, or null when the stream goes to a file or a pipe.
HANDLE ConsoleOf(Stream stream) {
  HANDLE h = GetStdHandle(stream == Stream::Out ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  DWORD mode;
  if (h == nullptr || h == INVALID_HANDLE_VALUE || !GetConsoleMode(h, &mode)) return nullptr;
  return h;
}

void WriteToConsole(HANDLE console, std::string_view bytes) {
  // The UTF-8 code page has no one-byte block: there the marks go as the block's character.
  std::string converted;
  if (GetConsoleOutputCP() == CP_UTF8) {
    converted = MarksAsFullBlocks(bytes);
    bytes = converted;
  }
  for (const ConsoleTextRun& run : SplitUtf8Runs(bytes)) {
    DWORD written = 0;
    if (run.Utf8) {
      const std::wstring text = WidenUtf8(run.Bytes);
      for (std::size_t done = 0; done < text.size(); done += written) {
        if (!WriteConsoleW(console, text.data() + done, static_cast<DWORD>(text.size() - done), &written, nullptr) ||
            written == 0) {
          return;
        }
      }
    } else {
      for (std::size_t done = 0; done < run.Bytes.size(); done += written) {
        if (!WriteConsoleA(console, run.Bytes.data() + done, static_cast<DWORD>(run.Bytes.size() - done), &written,
                           nullptr) ||
            written == 0) {
          return;
        }
      }
    }
  }
}

}  // namespace

StdConsole::StdConsole() {
  // Redirected output gets the bytes as they are: no CR is put before LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

void StdConsole::Write(Stream stream, std::string_view bytes) {
  FILE* f = stream == Stream::Out ? stdout : stderr;
  if (HANDLE console = ConsoleOf(stream)) {
    std::fflush(f);
    WriteToConsole(console, bytes);
    return;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

#else

namespace {

// The character set of the locale the environment names (LC_ALL, LC_CTYPE, LANG), asked without
// changing the process's own locale. A locale that is not installed counts as "C", as it does for
// every program.
bool EnvironmentIsUtf8() {
  const locale_t locale = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr));
  if (locale == static_cast<locale_t>(nullptr)) return false;
  const bool utf8 = std::string_view(nl_langinfo_l(CODESET, locale)) == "UTF-8";
  freelocale(locale);
  return utf8;
}

}  // namespace

StdConsole::StdConsole() {
  const bool utf8 = EnvironmentIsUtf8();
  utf8Terminal_[0] = utf8 && isatty(STDOUT_FILENO) == 1;
  utf8Terminal_[1] = utf8 && isatty(STDERR_FILENO) == 1;
}

void StdConsole::Write(Stream stream, std::string_view bytes) {
  // Both streams are flushed at once so that their lines keep program order on one console.
  FILE* f = stream == Stream::Out ? stdout : stderr;
  std::string text;
  if (utf8Terminal_[stream == Stream::Out ? 0 : 1]) {
    text = MarksAsFullBlocks(bytes);
    bytes = text;
  }
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fflush(f);
}

#endif

bool StdConsole::ReadLine(std::string& line, std::size_t maxLength) {
  line.clear();
  int c;
  bool any = false;
  while ((c = std::fgetc(stdin)) != EOF) {
    any = true;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    // A CR right after maxLength characters may still be the line end's.
    if (line.size() > maxLength + 1 || (line.size() == maxLength + 1 && line.back() != '\r')) break;
  }
  if (!any) return false;
  if (!line.empty() && line.back() == '\r' && line.size() <= maxLength + 1) line.pop_back();
  return true;
}

bool StdConsole::InputFailed() { return std::ferror(stdin) != 0; }

void ReserveStandardStreams() {
#ifndef _WIN32
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
#endif
}

}  // namespace pd
