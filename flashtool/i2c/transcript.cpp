#include "flashtool/i2c/transcript.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "flashtool/os/console.h"

namespace pd {
namespace {

// Two blanks before the arrow when writing. The parsers search for " => " with one blank, and
// Words drops the other.
constexpr std::string_view kArrow = "  => ";

void AppendHex(std::string& line, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) line.push_back(' ');
    line.push_back(kDigits[bytes[i] >> 4]);
    line.push_back(kDigits[bytes[i] & 0x0F]);
  }
}

// Splits on blanks alone; a run of blanks counts as one separator and no empty word is returned.
// The words are views into `s`, which ParseThrow relies on to find its place in the line.
std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    const std::size_t b = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > b) words.push_back(s.substr(b, i - b));
  }
  return words;
}

// True when the whole word is one number that fits T. from_chars stops quietly at the first
// foreign character, so the end is compared too: "12x" yields 12 but is refused. With base 16 it
// takes no "0x", which is why callers cut the prefix off first. `value` may have been changed even
// when the result is false.
template <typename T>
bool Number(std::string_view word, T& value, int base = 10) {
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return !word.empty() && ec == std::errc() && end == word.data() + word.size();
}

bool HexByte(std::string_view word, std::uint8_t& byte) {
  unsigned value = 0;
  // The length is checked because Number alone would take "5" or "055"; a byte has exactly two
  // digits, in either case.
  if (word.size() != 2 || !Number(word, value, 16)) return false;
  byte = static_cast<std::uint8_t>(value);
  return true;
}

// "throw 0x<code> <message>": a platform call that failed outright.
void AppendThrow(std::string& line, std::int32_t code, const std::string& message) {
  char text[16];
  // The cast shows a negative code as its 32-bit pattern: -2147467259 becomes 0x80004005, and
  // ParseThrow casts it back to the same value.
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  line += "throw ";
  line += text;
  if (!message.empty()) line += " " + message;
}

// Reads "throw 0x<code> <message>" from the outcome words of `line`: NotAThrow when they do not
// start with "throw" at all, Malformed (with the reason in `problem`) when the code is not one.
enum class ThrowOutcome { NotAThrow, Threw, Malformed };
// The words in `outcome` must be views into `line` itself: the message's position comes from
// subtracting their data pointers. Cutting the message from the line instead of joining words
// keeps repeated blanks inside it.
ThrowOutcome ParseThrow(std::string_view line, const std::vector<std::string_view>& outcome, std::int32_t& code,
                        std::string& message, std::string& problem) {
  if (outcome.empty() || outcome[0] != "throw") return ThrowOutcome::NotAThrow;
  std::uint32_t value = 0;
  if (outcome.size() < 2 || outcome[1].substr(0, 2) != "0x" || !Number(outcome[1].substr(2), value, 16)) {
    problem = "a failed platform call reads \"throw 0x<code> <message>\"";
    return ThrowOutcome::Malformed;
  }
  code = static_cast<std::int32_t>(value);
  // The message is the rest of the line after the code and one blank.
  const std::size_t at = static_cast<std::size_t>(outcome[1].data() - line.data()) + outcome[1].size();
  message = at + 1 < line.size() ? std::string(line.substr(at + 1)) : std::string();
  return ThrowOutcome::Threw;
}

// A word of the run line: as it is, or quoted with its backslashes, quotes and line breaks
// escaped (see the header).
std::string Quoted(std::string_view word) {
  std::string text = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\': text += "\\\\"; break;
      case '"': text += "\\\""; break;
      case '\n': text += "\\n"; break;
      case '\r': text += "\\r"; break;
      default: text += c;
    }
  }
  return text + "\"";
}

// The inside of a quoted word read back: escapes undone, or nothing when a backslash starts none
// of them (a word written before they were escaped, to be taken as it stands). Console text has
// \t and \xHH besides, and no quote but an escaped one.
std::optional<std::string> Unescaped(std::string_view inside, bool consoleText = false) {
  // Works in one pass, so an escaped backslash is never taken as the start of the next escape: a
  // backslash pair followed by n gives a backslash and the letter n, not a line break.
  std::string text;
  for (std::size_t i = 0; i < inside.size(); ++i) {
    if (consoleText && inside[i] == '"') return std::nullopt;
    if (inside[i] != '\\') {
      text += inside[i];
      continue;
    }
    // A backslash as the last character has nothing to escape.
    if (++i == inside.size()) return std::nullopt;
    switch (inside[i]) {
      case '\\': text += '\\'; break;
      case '"': text += '"'; break;
      case 'n': text += '\n'; break;
      case 'r': text += '\r'; break;
      case 't':
        if (!consoleText) return std::nullopt;
        text += '\t';
        break;
      case 'x': {
        std::uint8_t byte = 0;
        // The substr may come out shorter than two characters near the end; HexByte then refuses
        // it, so a cut \xH is an error and not a read past the text.
        if (!consoleText || !HexByte(inside.substr(i + 1, 2), byte)) return std::nullopt;
        text += static_cast<char>(byte);
        i += 2;
        break;
      }
      default: return std::nullopt;
    }
  }
  return text;
}

// Where the quoted word starting at `begin` (on its quote) ends: after its closing quote, which is
// the first quote not escaped by a backslash; npos without one.
std::size_t QuotedEnd(std::string_view text, std::size_t begin) {
  for (std::size_t i = begin + 1; i < text.size(); ++i) {
    // Skips whatever follows a backslash, so an escaped quote does not close the word. For the six
    // characters "a\"b with a final quote after them, the quote at index 3 is passed over and the
    // one at index 5 gives 6.
    if (text[i] == '\\') ++i;
    else if (text[i] == '"') return i + 1;
  }
  return std::string_view::npos;
}

std::optional<I2cTransferStatus> StatusByName(std::string_view name) {
  // The bounds must cover the values of the enum: a status numbered above 4 would not be
  // recognised when its line is read back.
  for (int s = 0; s <= 4; ++s) {
    const auto status = static_cast<I2cTransferStatus>(s);
    if (name == StatusName(status)) return status;
  }
  return std::nullopt;
}

}  // namespace

// How many of the moved bytes landed in the read buffer. Written bytes come first in a
// write-read's count: with 3 to write and 4 to read, 5 moved means 2 delivered, and 2 moved means
// none. The comparison comes before the subtraction because the values are unsigned and would
// wrap, and the result is capped at readCount. ParseTransfer checks its lines against the same
// rule that RecordingDevice records by.
std::size_t DeliveredBytes(I2cTransferKind kind, std::size_t writeCount, std::size_t readCount, std::uint32_t moved) {
  if (kind == I2cTransferKind::Write) return 0;
  const std::size_t written = kind == I2cTransferKind::Read ? 0 : writeCount;
  return moved > written ? std::min<std::size_t>(moved - written, readCount) : 0;
}

// The request half of a transfer line, such as "W 55 A0", "WR 55 A0 / 4" or "R / 4". The slash
// separates bytes from the count, which would otherwise read as one more byte.
std::string FormatRequest(I2cTransferKind kind, std::span<const std::uint8_t> out, std::size_t readCount) {
  std::string text;
  switch (kind) {
    case I2cTransferKind::Write: text = "W "; AppendHex(text, out); break;
    case I2cTransferKind::WriteRead: text = "WR "; AppendHex(text, out); text += " / " + std::to_string(readCount); break;
    case I2cTransferKind::Read: text = "R / " + std::to_string(readCount); break;
  }
  return text;
}

// A write-read of 2 bytes out and 4 in that moved 4 gives "t=1200 WR 55 A0 / 4  => PartialTransfer
// 4 : 01 02". A call that threw has its code and message in place of the status, count and bytes.
std::string FormatTransfer(const TranscriptTransfer& t) {
  std::string line = "t=" + std::to_string(t.Microseconds) + " " + FormatRequest(t.Kind, t.Out, t.ReadCount);
  line += kArrow;
  if (t.Threw) {
    AppendThrow(line, t.Code, t.Message);
    return line;
  }
  line += StatusName(t.Result.Status);
  line += ' ';
  line += std::to_string(t.Result.BytesTransferred);
  // The colon is written even when no byte arrived, since ParseTransfer demands it of every read
  // that did not throw.
  if (t.Kind != I2cTransferKind::Write) {
    line += " :";
    if (!t.In.empty()) {
      line += ' ';
      AppendHex(line, t.In);
    }
  }
  return line;
}

std::string FormatRunLine(const std::vector<std::string>& commandLine, const std::string& controllerId,
                          const I2cConnectionSettings& settings) {
  std::string line = "# run:";
  for (const std::string& arg : commandLine) {
    // Quotes what the word splitting in ParseRunLine would misread: an empty word would vanish, a
    // blank would split it, a lone "|" could pass for the end of the command line, a leading quote
    // would open a quoted word, and a line break would end the line.
    const bool quote = arg.empty() || arg == "|" || arg.find_first_of(" \"\n\r") != std::string::npos;
    line += " " + (quote ? Quoted(arg) : arg);
  }
  // Blanks and bars in an id need no quoting, because the parser finds its end from the right. A
  // leading quote does, or the id would be taken for a quoted one.
  const bool quoteId = controllerId.find_first_of("\n\r") != std::string::npos ||
                       (!controllerId.empty() && controllerId[0] == '"');
  char address[16];
  std::snprintf(address, sizeof address, "0x%02X", static_cast<unsigned>(settings.SlaveAddress));
  line += " | controller: " + (quoteId ? Quoted(controllerId) : controllerId) + " | address: " + address +
          " | speed: " + std::to_string(BusSpeedHz(settings.BusSpeed) / 1000) + " kHz";
  return line;
}

std::optional<TranscriptTransfer> ParseTransfer(std::string_view line, std::string& problem) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // The first arrow divides the line, so a thrown message that itself contains " => " stays whole
  // on the result side.
  const std::size_t arrow = line.find(" => ");
  if (arrow == std::string_view::npos) {
    problem = "a transfer line holds \" => \" between the transfer and its result";
    return std::nullopt;
  }
  const std::vector<std::string_view> request = Words(line.substr(0, arrow));
  const std::vector<std::string_view> outcome = Words(line.substr(arrow + 4));
  TranscriptTransfer t;

  if (request.size() < 2 || request[0].substr(0, 2) != "t=" || !Number(request[0].substr(2), t.Microseconds)) {
    problem = "a transfer line starts with t=<microseconds> and the kind W, WR or R";
    return std::nullopt;
  }
  std::size_t i = 2;
  if (request[1] == "W") t.Kind = I2cTransferKind::Write;
  else if (request[1] == "WR") t.Kind = I2cTransferKind::WriteRead;
  else if (request[1] == "R") t.Kind = I2cTransferKind::Read;
  else {
    problem = "unknown transfer kind \"" + std::string(request[1]) + "\" (W, WR or R)";
    return std::nullopt;
  }
  // Stops at the slash or at the end of the words. What `i` points at afterwards decides below
  // whether the request has the right tail for its kind.
  if (t.Kind != I2cTransferKind::Read) {
    for (; i < request.size() && request[i] != "/"; ++i) {
      std::uint8_t b = 0;
      if (!HexByte(request[i], b)) {
        problem = "\"" + std::string(request[i]) + "\" is not a byte (two hexadecimal digits)";
        return std::nullopt;
      }
      t.Out.push_back(b);
    }
  }
  // A write must have used up its words; a read must have exactly the slash and the count left. In
  // "t=5 WR 55 / 4" the loop stops at index 3 of 5 words, and 3 + 2 is 5.
  if (t.Kind == I2cTransferKind::Write) {
    if (i != request.size()) {
      problem = "a write has no read count";
      return std::nullopt;
    }
  } else if (i + 2 != request.size() || request[i] != "/" || !Number(request[i + 1], t.ReadCount)) {
    problem = "a read ends its transfer with \"/ <count>\"";
    return std::nullopt;
  }

  // Tried before the status names, because a throw line has no count or byte list for the checks
  // further down.
  if (const ThrowOutcome thrown = ParseThrow(line, outcome, t.Code, t.Message, problem); thrown != ThrowOutcome::NotAThrow) {
    if (thrown == ThrowOutcome::Malformed) return std::nullopt;
    t.Threw = true;
    return t;
  }

  const std::optional<I2cTransferStatus> status = outcome.empty() ? std::nullopt : StatusByName(outcome[0]);
  if (!status || outcome.size() < 2 || !Number(outcome[1], t.Result.BytesTransferred)) {
    problem = "the result is a status name (FullTransfer, PartialTransfer, SlaveAddressNotAcknowledged, "
              "ClockStretchTimeout, UnknownError) and the count of bytes moved";
    return std::nullopt;
  }
  t.Result.Status = *status;
  // Guards against a count that no transfer of this size could report, which DeliveredBytes would
  // otherwise quietly cap.
  if (t.Result.BytesTransferred > t.Out.size() + t.ReadCount) {
    problem = "more bytes moved than the transfer has";
    return std::nullopt;
  }
  std::size_t j = 2;
  if (t.Kind != I2cTransferKind::Write) {
    if (j >= outcome.size() || outcome[j] != ":") {
      problem = "a read's result ends with \": <bytes read>\"";
      return std::nullopt;
    }
    for (++j; j < outcome.size(); ++j) {
      std::uint8_t b = 0;
      if (!HexByte(outcome[j], b)) {
        problem = "\"" + std::string(outcome[j]) + "\" is not a byte (two hexadecimal digits)";
        return std::nullopt;
      }
      t.In.push_back(b);
    }
  }
  // For a write `j` is still 2, so words after the count are refused here; a read's loop has
  // already taken the rest as bytes.
  if (j != outcome.size()) {
    problem = "unexpected text after the result";
    return std::nullopt;
  }
  // The listed bytes must match the count: 2 bytes written and 4 moved call for exactly 2 read
  // bytes on the line.
  const std::size_t delivered = DeliveredBytes(t.Kind, t.Out.size(), t.ReadCount, t.Result.BytesTransferred);
  if (t.In.size() != delivered) {
    problem = std::to_string(t.Result.BytesTransferred) + " bytes moved deliver " + std::to_string(delivered) +
              " read bytes, and the line lists " + std::to_string(t.In.size());
    return std::nullopt;
  }
  return t;
}

// Reads the command line from the left, where quoting marks the words, and the speed and address
// from the right, so the id in between may hold almost any text.
std::optional<TranscriptRun> ParseRunLine(std::string_view line, std::string& problem) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Set in advance so that each plain return below already carries its reason; cleared on success.
  problem = "a run line reads \"# run: <command line> | controller: <id> | address: 0x<address> | speed: <k> kHz\"";
  constexpr std::string_view kStart = "# run:", kController = " controller: ", kAddress = " | address: ",
                             kSpeed = " | speed: ", kUnit = " kHz";
  if (line.substr(0, kStart.size()) != kStart || line.size() < kUnit.size() ||
      line.substr(line.size() - kUnit.size()) != kUnit) {
    return std::nullopt;
  }
  TranscriptRun run;
  // The command line: words up to the first "|" that is not quoted.
  std::size_t i = kStart.size();
  for (;;) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i == line.size()) return std::nullopt;
    // The bar counts as the separator only with " controller: " after it. A bar that is an
    // argument of its own was quoted when written and takes the other branch.
    if (line[i] == '|' && line.substr(i + 1, kController.size()) == kController) break;
    std::string word;
    std::size_t end = std::min(line.find(' ', i), line.size());
    if (line[i] != '"') {
      word = line.substr(i, end - i);
    } else {
      end = QuotedEnd(line, i);
      std::optional<std::string> unescaped;
      // The closing quote must be followed by a blank or the line's end; otherwise the text is not
      // a word in the escaped form and the fallback below reads it.
      if (end != std::string_view::npos && (end == line.size() || line[end] == ' ')) {
        // `end` lies after the closing quote, so both quotes come off: a word "a b" with its quote
        // at 7 has `end` 12, and 12 - 7 - 2 leaves 3 characters.
        unescaped = Unescaped(line.substr(i + 1, end - i - 2));
      }
      if (unescaped) {
        word = std::move(*unescaped);
      } else {
        // Written before quoted words were escaped: as it stands, to the next quote and blank.
        const std::size_t close = line.find("\" ", i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        word = line.substr(i + 1, close - i - 1);
        end = close + 1;
      }
    }
    run.CommandLine.push_back(std::move(word));
    i = end;
  }
  const std::size_t idStart = i + 1 + kController.size();
  // Searched from the right, so an id that contains " | speed: " or " | address: " does not shift
  // the real fields. A match before `idStart` belongs to the command line and is refused, which
  // also keeps the length subtractions below from wrapping.
  const std::size_t speed = line.rfind(kSpeed);
  const std::size_t address = speed == std::string_view::npos || speed < idStart ? std::string_view::npos
                                                                                : line.rfind(kAddress, speed);
  if (address == std::string_view::npos || address < idStart) return std::nullopt;
  const std::string_view id = line.substr(idStart, address - idStart);
  std::optional<std::string> unquoted;
  // Unquoted only when the first closing quote is also the last character and the escapes are
  // valid; any other id is taken as it stands.
  if (id.size() >= 2 && id.front() == '"' && QuotedEnd(id, 0) == id.size()) unquoted = Unescaped(id.substr(1, id.size() - 2));
  run.ControllerId = unquoted ? *unquoted : std::string(id);
  const std::string_view a = line.substr(address + kAddress.size(), speed - address - kAddress.size());
  const std::size_t speedStart = speed + kSpeed.size();
  const std::string_view k = line.substr(speedStart, line.size() - kUnit.size() - speedStart);
  if (a.substr(0, 2) != "0x" || !Number(a.substr(2), run.SlaveAddress, 16) || !Number(k, run.SpeedKHz)) {
    return std::nullopt;
  }
  problem.clear();
  return run;
}

namespace {
constexpr std::string_view kOpening = "FromId";
constexpr std::string_view kNoDevice = "no device";
}  // namespace

std::string FormatOpening(const TranscriptOpening& opening) {
  std::string line = "t=" + std::to_string(opening.Microseconds) + " " + std::string(kOpening);
  line += kArrow;
  if (opening.Threw) AppendThrow(line, opening.Code, opening.Message);
  else line += kNoDevice;
  return line;
}

bool IsOpeningLine(std::string_view line) {
  // Without an arrow, find gives npos and the whole line is split. This judges the shape alone;
  // ParseOpening reports a bad time or result.
  const std::vector<std::string_view> words = Words(line.substr(0, line.find(" => ")));
  return words.size() == 2 && words[0].substr(0, 2) == "t=" && words[1] == kOpening;
}

std::optional<TranscriptOpening> ParseOpening(std::string_view line, std::string& problem) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::size_t arrow = line.find(" => ");
  const std::vector<std::string_view> request = Words(line.substr(0, arrow));
  TranscriptOpening opening;
  // The missing arrow is ruled out here, before arrow + 4 is used as an offset.
  if (arrow == std::string_view::npos || request.size() != 2 || request[1] != kOpening ||
      request[0].substr(0, 2) != "t=" || !Number(request[0].substr(2), opening.Microseconds)) {
    problem = "an opening reads \"t=<microseconds> FromId  => no device\" or \"... => throw 0x<code> <message>\"";
    return std::nullopt;
  }
  const std::vector<std::string_view> outcome = Words(line.substr(arrow + 4));
  if (const ThrowOutcome thrown = ParseThrow(line, outcome, opening.Code, opening.Message, problem);
      thrown != ThrowOutcome::NotAThrow) {
    if (thrown == ThrowOutcome::Malformed) return std::nullopt;
    opening.Threw = true;
    return opening;
  }
  if (outcome.size() != 2 || outcome[0] != "no" || outcome[1] != "device") {
    problem = "an opening's result is \"no device\" or \"throw 0x<code> <message>\"";
    return std::nullopt;
  }
  return opening;
}

namespace {

constexpr std::string_view kStdout = "stdout";
constexpr std::string_view kStderr = "stderr";

// The console text quoted (see the header): one line whatever it holds.
std::string QuotedConsoleText(std::string_view bytes) {
  // Text in UTF-8 runs stays readable, with quotes, backslashes and control characters escaped;
  // each byte of the other runs becomes \xHH, so 0xFF is written as \xFF. Unescaped with
  // consoleText set turns it back into the same bytes.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text = "\"";
  auto hex = [&](unsigned char c) {
    text += "\\x";
    text += kDigits[c >> 4];
    text += kDigits[c & 0x0F];
  };
  for (const ConsoleTextRun& run : SplitUtf8Runs(bytes)) {
    for (const char ch : run.Bytes) {
      const auto c = static_cast<unsigned char>(ch);
      if (!run.Utf8) {
        hex(c);
        continue;
      }
      switch (ch) {
        case '\\': text += "\\\\"; break;
        case '"': text += "\\\""; break;
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        default:
          // Bytes from 0x80 up pass through here, since they are parts of UTF-8 sequences; an
          // escape character, 0x1B, becomes \x1B.
          if (c < 0x20 || c == 0x7F) hex(c);
          else text += ch;
      }
    }
  }
  return text + "\"";
}

}  // namespace

std::string FormatConsoleLine(const TranscriptConsole& console) {
  return "t=" + std::to_string(console.Microseconds) + " " + std::string(console.Error ? kStderr : kStdout) + " " +
         QuotedConsoleText(console.Text);
}

// Looks at the stream name after the first blank and nothing more, so a line with a bad time or
// bad quoting still counts as a console line and gets ParseConsoleLine's error instead of a
// transfer's.
bool IsConsoleLine(std::string_view line) {
  const std::size_t blank = line.find(' ');
  if (line.substr(0, 2) != "t=" || blank == std::string_view::npos) return false;
  const std::string_view rest = line.substr(blank + 1);
  return rest.substr(0, kStdout.size() + 1) == std::string(kStdout) + " " ||
         rest.substr(0, kStderr.size() + 1) == std::string(kStderr) + " ";
}

std::optional<TranscriptConsole> ParseConsoleLine(std::string_view line, std::string& problem) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  problem = "a console line reads \"t=<microseconds> stdout \"<text>\"\" or \"... stderr \"<text>\"\"";
  TranscriptConsole console;
  const std::size_t blank = line.find(' ');
  if (line.substr(0, 2) != "t=" || blank == std::string_view::npos || !Number(line.substr(2, blank - 2), console.Microseconds)) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(blank + 1);
  if (rest.substr(0, kStdout.size()) == kStdout) {
    rest.remove_prefix(kStdout.size());
  } else if (rest.substr(0, kStderr.size()) == kStderr) {
    console.Error = true;
    rest.remove_prefix(kStderr.size());
  } else {
    return std::nullopt;
  }
  // Three characters are the least: the blank and two quotes around empty text. The size test
  // comes first so that the closing quote cannot be the opening one.
  if (rest.size() < 3 || rest[0] != ' ' || rest[1] != '"' || rest.back() != '"') return std::nullopt;
  std::optional<std::string> text = Unescaped(rest.substr(2, rest.size() - 3), true);
  if (!text) {
    problem = "a console line's text is quoted, with \\\\, \\\", \\n, \\r, \\t and \\xHH its only escapes";
    return std::nullopt;
  }
  console.Text = std::move(*text);
  problem.clear();
  return console;
}

// Parses the step's line anew on each call, so a caller that needs a step repeatedly should keep
// the returned copy. An index past the end raises std::out_of_range from at().
Recording::Step Recording::StepList::operator[](std::size_t i) const {
  const Place& place = places_.at(i);
  std::string_view line(text_);
  line = line.substr(place.Offset, line.find('\n', place.Offset) - place.Offset);
  std::string problem;
  std::optional<TranscriptTransfer> transfer = ParseTransfer(line, problem);
  // Every line was read once when the file was: it reads the same now.
  if (!transfer) throw std::logic_error("recording line " + std::to_string(place.Line) + ": " + problem);
  return Step{static_cast<int>(place.Line), std::move(*transfer)};
}

Recording ParseRecording(std::string text, std::string name) {
  if (text.size() > kMaxRecordingSize) {
    throw RecordingError(1, "the recording is larger than " + std::to_string(kMaxRecordingSize >> 20) + " MB");
  }
  Recording recording;
  recording.Name = std::move(name);
  std::vector<Recording::StepList::Place>& places = recording.Steps.places_;
  const std::string_view all(text);
  bool inRun = false;
  bool ended = false;  // at the next run line
  std::size_t restAt = std::string_view::npos;  // where that line starts
  int line = 0;
  std::size_t pos = 0;
  std::string problem;
  while (pos < all.size()) {
    const std::size_t end = all.find('\n', pos);
    ++line;
    if (end == std::string_view::npos) {
      // A last line without its line end is one the recording was cut in (a full disk, a
      // file-size limit): the recording ends before it.
      recording.EndLine = line;
      ended = true;
      break;
    }
    const std::size_t start = pos;
    std::string_view content = all.substr(pos, end - pos);
    pos = end + 1;
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (content.find_first_not_of(' ') == std::string_view::npos) continue;
    if (IsRunLine(content)) {
      if (inRun || !places.empty() || recording.FailedOpening || !recording.Prints.empty()) {
        recording.EndLine = line;
        restAt = start;
        ended = true;
        break;
      }
      inRun = true;
      recording.RunLine = line;
      recording.Run = ParseRunLine(content, problem);
      if (!recording.Run) throw RecordingError(line, problem);
      continue;
    }
    if (IsConsoleLine(content)) {
      std::optional<TranscriptConsole> console = ParseConsoleLine(content, problem);
      if (!console) throw RecordingError(line, problem);
      recording.Prints.push_back({line, places.size(), std::move(*console)});
      continue;
    }
    if (places.empty() && !recording.FailedOpening && IsOpeningLine(content)) {
      recording.FailedOpening = ParseOpening(content, problem);
      if (!recording.FailedOpening) throw RecordingError(line, problem);
      continue;
    }
    if (!ParseTransfer(content, problem)) throw RecordingError(line, problem);
    places.push_back({static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(line)});
  }
  if (!ended) recording.EndLine = line + 1;
  // What stands after the run: counted, not read, so that an explanation can say what it left out.
  for (std::size_t at = restAt, n = static_cast<std::size_t>(line); at < all.size(); ++n) {
    const std::size_t end = std::min(all.find('\n', at), all.size());
    std::string_view content = all.substr(at, end - at);
    at = end + 1;
    if (end == all.size()) break;  // a last line cut off
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    if (!IsRunLine(content)) continue;
    std::string ignored;
    if (ParseRunLine(content, ignored)) {
      if (recording.LaterRuns++ == 0) recording.LaterRunLine = static_cast<int>(n);
    } else if (recording.OtherHashLines++ == 0) {
      recording.OtherHashLine = static_cast<int>(n);
    }
  }
  recording.Steps.text_ = std::move(text);
  return recording;
}

namespace {

std::unique_ptr<TranscriptFile> OpenForAppending(const std::filesystem::path& file, std::string& reason,
                                                 bool regularOnly) {
  // The path travels as UTF-8 bytes in a plain std::string, whatever the system's own path
  // encoding.
  const std::u8string name = file.u8string();
  OutputFile opened = WorkingFolder().OpenForAppending(std::string(name.begin(), name.end()), reason, regularOnly);
  if (!opened.IsOpen()) return nullptr;
  return std::make_unique<TranscriptFile>(std::move(opened));
}

}  // namespace

std::unique_ptr<TranscriptFile> TranscriptFile::Open(const std::filesystem::path& file) {
  std::string reason;
  return OpenForAppending(file, reason, false);
}

std::unique_ptr<TranscriptFile> TranscriptFile::OpenRegular(const std::filesystem::path& file, std::string& reason) {
  return OpenForAppending(file, reason, true);
}

// After the first failure nothing more is written, so what is missing is the tail of the run and
// not a gap in its middle. If the 8th of 10 lines fails, 10 were given and 3 are lost.
void TranscriptFile::Append(const std::string& line) {
  ++given_;
  if (!failure_.empty()) {
    ++lost_;
    return;
  }
  // One write of the line and its end (LF on every system).
  std::string reason;
  if (!file_.AppendWhole(line + '\n', reason)) {
    // An empty failure_ means that all went well so far, so a failure without a reason needs some
    // text, or later lines would still be tried.
    failure_ = reason.empty() ? "the write failed" : reason;
    ++lost_;
  }
}

}  // namespace pd
