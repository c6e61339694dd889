#include "flashtool/i2c/shell.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pd {
namespace {

constexpr const char* kHelp =
    "Commands:\n"
    " > write { 00 11 22 .. FF }         Write bytes to device\n"
    " > read N                           Read N bytes\n"
    " > writeread { 00 11 .. FF } N      Write bytes, restart, read N bytes\n"
    " > info                             Display device information\n"
    " > help                             Display this help message\n"
    " > quit                             Quit\n"
    "\n";

constexpr const char* kWriteUsage = "Usage: write { 55 a0 ... ff }\n";
constexpr const char* kReadUsage = "Usage: read 4\n";
constexpr const char* kWriteReadUsage = "Usage: writeread { 55 a0 ... ff } 4\n";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The value of a digit in base 10 or 16, or -1 when the character is none.
int DigitValue(char c, int base) {
  int value = -1;
  if (c >= '0' && c <= '9') value = c - '0';
  if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
  if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
  return value < base ? value : -1;
}

// Walks one input line from left to right. Any byte may appear in it (a line is whatever the
// console gave, NULs and all); only ASCII white space separates words.
class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ >= text_.size(); }
  // The character `ahead` places on, or '\0' past the end.
  char Peek(std::size_t ahead = 0) const { return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0'; }
  void Advance(std::size_t n = 1) { pos_ += n; }
  std::size_t Position() const { return pos_; }
  std::string_view Slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

  // The characters up to the next white space.
  std::string_view Word() {
    const std::size_t from = pos_;
    while (pos_ < text_.size() && !IsSpace(text_[pos_])) ++pos_;
    return Slice(from);
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// A number as typed: its value when it fits 32 bits, and its text.
struct TypedNumber {
  std::optional<std::uint32_t> Value;  // empty when the number does not fit 32 bits
  std::string_view Text;
};

// The digits of `base` at the cursor, from `from` (where a prefix may already have been passed).
TypedNumber ReadDigits(Cursor& cursor, int base, std::size_t from) {
  std::uint64_t value = 0;
  bool fits = true;
  for (int digit; (digit = DigitValue(cursor.Peek(), base)) >= 0; cursor.Advance()) {
    if (fits) {
      value = value * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(digit);
      fits = value <= 0xFFFFFFFFu;
    }
  }
  TypedNumber number{std::nullopt, cursor.Slice(from)};
  if (fits) number.Value = static_cast<std::uint32_t>(value);
  return number;
}

// A hexadecimal number at the cursor (an optional "0x" or "0X", then hex digits), or nothing
// when none stands there. "0x" not followed by a hex digit reads as the number 0 with the
// cursor left on the "x".
std::optional<TypedNumber> ReadHexNumber(Cursor& cursor) {
  if (DigitValue(cursor.Peek(), 16) < 0) return std::nullopt;
  const std::size_t from = cursor.Position();
  if (cursor.Peek() == '0' && (cursor.Peek(1) == 'x' || cursor.Peek(1) == 'X') && DigitValue(cursor.Peek(2), 16) >= 0) {
    cursor.Advance(2);
  }
  return ReadDigits(cursor, 16, from);
}

// A decimal count at the cursor after optional white space, or nothing when no digit stands
// there. Reading stops at the first character that is not a decimal digit.
std::optional<TypedNumber> ReadCount(Cursor& cursor) {
  cursor.SkipSpace();
  if (DigitValue(cursor.Peek(), 10) < 0) return std::nullopt;
  return ReadDigits(cursor, 10, cursor.Position());
}

class Shell {
 public:
  Shell(I2cDevice& device, Console& console) : device_(device), console_(console) {}

  void Run() {
    if (console_.InputFailed()) return;
    std::string line;
    for (;;) {
      console_.Out("> ");
      if (!console_.ReadLine(line, kShellMaxLineLength)) return;
      if (line.size() > kShellMaxLineLength) {
        // What follows is no command the shell can trust to be whole: it ends here.
        throw wexception(Format("Input line longer than %zu characters; a shell command line holds at most that",
                                kShellMaxLineLength));
      }
      Cursor cursor(line);
      cursor.SkipSpace();
      const std::string_view command = cursor.Word();
      if (command.empty()) continue;
      if (command == "write") {
        Write(cursor);
      } else if (command == "read") {
        Read(cursor);
      } else if (command == "writeread") {
        WriteRead(cursor);
      } else if (command == "info") {
        Info();
      } else if (command == "help" || command == "h") {
        console_.Out("%s", kHelp);
      } else if (command == "quit" || command == "q") {
        return;
      } else {
        console_.Out("Unrecognized command: ");
        console_.Write(Stream::Out, command);
        console_.Out(". Type 'help' for command usage.\n");
      }
    }
  }

 private:
  void Write(Cursor& args) {
    std::vector<std::uint8_t> bytes;
    if (!ParseByteList(args, bytes)) {
      console_.Out("%s", kWriteUsage);
      return;
    }
    ReportStatus(device_.WritePartial(bytes));
  }

  void Read(Cursor& args) {
    const std::optional<TypedNumber> count = ReadCount(args);
    if (!count) {
      console_.Out("Expecting integer. e.g: read 4\n");
      return;
    }
    if (!CountAccepted(*count)) {
      console_.Out("%s", kReadUsage);
      return;
    }
    std::vector<std::uint8_t> buffer(*count->Value, 0);
    // A partial read prints the whole buffer: the bytes that did not arrive stay 0.
    if (ReportStatus(device_.ReadPartial(buffer))) PrintBytes(buffer);
  }

  void WriteRead(Cursor& args) {
    std::vector<std::uint8_t> bytes;
    if (!ParseByteList(args, bytes)) {
      console_.Out("%s", kWriteReadUsage);
      return;
    }
    const std::optional<TypedNumber> count = ReadCount(args);
    if (!count) {
      console_.Out("Syntax error: expecting integer\n");
      console_.Out("%s", kWriteReadUsage);
      return;
    }
    if (!CountAccepted(*count)) {
      console_.Out("%s", kWriteReadUsage);
      return;
    }
    std::vector<std::uint8_t> buffer(*count->Value, 0);
    const I2cTransferResult result = device_.WriteReadPartial(bytes, buffer);
    if (!ReportStatus(result)) return;
    // The count of a write-read includes the written bytes: a partial one shows the read buffer
    // only when some of it arrived.
    if (result.Status == I2cTransferStatus::FullTransfer ||
        static_cast<std::int32_t>(result.BytesTransferred) > static_cast<std::int32_t>(bytes.size())) {
      PrintBytes(buffer);
    }
  }

  void Info() {
    const std::string id = device_.DeviceId();
    const I2cConnectionSettings settings = device_.ConnectionSettings();
    console_.Out("       DeviceId: ");
    console_.Write(Stream::Out, id);
    console_.Out("\n");
    console_.Out("  Slave address: 0x%x\n", settings.SlaveAddress);
    const char* speed = "[Invalid bus speed]";
    if (settings.BusSpeed == I2cBusSpeed::StandardMode) speed = "StandardMode (100Khz)";
    if (settings.BusSpeed == I2cBusSpeed::FastMode) speed = "FastMode (400kHz)";
    console_.Out("      Bus Speed: %s\n", speed);
  }

  // "{", one or more hexadecimal bytes, "}". Prints what is wrong and returns false when the
  // text is not such a list; whatever follows the "}" is left to the caller.
  bool ParseByteList(Cursor& args, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (!Expect(args, '{')) return false;
    for (;;) {
      args.SkipSpace();
      const std::optional<TypedNumber> number = ReadHexNumber(args);
      if (!number) break;
      if (!number->Value) {
        // Too large to hold: shown as it was typed.
        console_.Out("Out of range [0, 0xff]: ");
        console_.Write(Stream::Out, number->Text);
        console_.Out("\n");
        return false;
      }
      if (*number->Value > 0xFF) {
        console_.Out("Out of range [0, 0xff]: %x\n", *number->Value);
        return false;
      }
      bytes.push_back(static_cast<std::uint8_t>(*number->Value));
    }
    if (bytes.empty()) {
      console_.Out("Zero-length buffers are not allowed\n");
      return false;
    }
    return Expect(args, '}');
  }

  bool Expect(Cursor& args, char expected) {
    args.SkipSpace();
    if (args.AtEnd() || args.Peek() != expected) {
      console_.Out("Syntax error: expecting '%c'\n", expected);
      return false;
    }
    args.Advance();
    return true;
  }

  // A count of 0 or above what one transfer carries is refused before any buffer is made.
  bool CountAccepted(const TypedNumber& count) {
    if (count.Value && *count.Value >= 1 && *count.Value <= kShellMaxReadCount) return true;
    console_.Out("Count out of range [1, %u]: ", kShellMaxReadCount);
    console_.Write(Stream::Out, count.Text);
    console_.Out("\n");
    return false;
  }

  // Prints the status of a transfer when it is not complete. True when data moved (complete
  // or partial), so the caller may print what was read.
  bool ReportStatus(const I2cTransferResult& result) {
    switch (result.Status) {
      case I2cTransferStatus::FullTransfer:
        return true;
      case I2cTransferStatus::PartialTransfer:
        console_.Out("Partial Transfer. Transferred %u bytes\n", result.BytesTransferred);
        return true;
      case I2cTransferStatus::SlaveAddressNotAcknowledged:
        console_.Out("Slave address was not acknowledged\n");
        return false;
      case I2cTransferStatus::ClockStretchTimeout:
        console_.Out("A clock stretch timeout occurred\n");
        return false;
      case I2cTransferStatus::UnknownError:
        console_.Out("The transfer failed for an unknown reason\n");
        return false;
    }
    throw wexception("Invalid transfer status value");
  }

  // Each byte after a blank, lower-case hexadecimal without leading zeros; then a line end.
  void PrintBytes(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    text.reserve(bytes.size() * 3 + 1);
    for (std::uint8_t b : bytes) text += Format(" %x", b);
    text += '\n';
    console_.Write(Stream::Out, text);
  }

  I2cDevice& device_;
  Console& console_;
};

}  // namespace

void RunShell(I2cDevice& device, Console& console) { Shell(device, console).Run(); }

}  // namespace pd
