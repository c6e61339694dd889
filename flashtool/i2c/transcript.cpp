#include "flashtool/i2c/transcript.h"

#include <algorithm>
#include <charconv>

namespace pd {
namespace {

constexpr std::string_view kArrow = "  => ";

void AppendHex(std::string& line, std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) line.push_back(' ');
    line.push_back(kDigits[bytes[i] >> 4]);
    line.push_back(kDigits[bytes[i] & 0x0F]);
  }
}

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

template <typename T>
bool Number(std::string_view word, T& value, int base = 10) {
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value, base);
  return !word.empty() && ec == std::errc() && end == word.data() + word.size();
}

bool HexByte(std::string_view word, std::uint8_t& byte) {
  unsigned value = 0;
  if (word.size() != 2 || !Number(word, value, 16)) return false;
  byte = static_cast<std::uint8_t>(value);
  return true;
}

std::optional<I2cTransferStatus> StatusByName(std::string_view name) {
  for (int s = 0; s <= 4; ++s) {
    const auto status = static_cast<I2cTransferStatus>(s);
    if (name == StatusName(status)) return status;
  }
  return std::nullopt;
}

}  // namespace

std::size_t DeliveredBytes(I2cTransferKind kind, std::size_t writeCount, std::size_t readCount, std::uint32_t moved) {
  if (kind == I2cTransferKind::Write) return 0;
  const std::size_t written = kind == I2cTransferKind::Read ? 0 : writeCount;
  return moved > written ? std::min<std::size_t>(moved - written, readCount) : 0;
}

std::string FormatRequest(I2cTransferKind kind, std::span<const std::uint8_t> out, std::size_t readCount) {
  std::string text;
  switch (kind) {
    case I2cTransferKind::Write: text = "W "; AppendHex(text, out); break;
    case I2cTransferKind::WriteRead: text = "WR "; AppendHex(text, out); text += " / " + std::to_string(readCount); break;
    case I2cTransferKind::Read: text = "R / " + std::to_string(readCount); break;
  }
  return text;
}

std::string FormatTransfer(const TranscriptTransfer& t) {
  std::string line = "t=" + std::to_string(t.Microseconds) + " " + FormatRequest(t.Kind, t.Out, t.ReadCount);
  line += kArrow;
  if (t.Threw) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(t.Code));
    line += "throw ";
    line += code;
    if (!t.Message.empty()) line += " " + t.Message;
    return line;
  }
  line += StatusName(t.Result.Status);
  line += ' ';
  line += std::to_string(t.Result.BytesTransferred);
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
    const bool quote = arg.empty() || arg.find(' ') != std::string::npos;
    line += quote ? " \"" + arg + "\"" : " " + arg;
  }
  char address[16];
  std::snprintf(address, sizeof address, "0x%02X", static_cast<unsigned>(settings.SlaveAddress));
  line += " | controller: " + controllerId + " | address: " + address +
          " | speed: " + std::to_string(BusSpeedHz(settings.BusSpeed) / 1000) + " kHz";
  return line;
}

std::optional<TranscriptTransfer> ParseTransfer(std::string_view line, std::string& problem) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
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
  if (t.Kind == I2cTransferKind::Write) {
    if (i != request.size()) {
      problem = "a write has no read count";
      return std::nullopt;
    }
  } else if (i + 2 != request.size() || request[i] != "/" || !Number(request[i + 1], t.ReadCount)) {
    problem = "a read ends its transfer with \"/ <count>\"";
    return std::nullopt;
  }

  if (!outcome.empty() && outcome[0] == "throw") {
    std::uint32_t code = 0;
    if (outcome.size() < 2 || outcome[1].substr(0, 2) != "0x" || !Number(outcome[1].substr(2), code, 16)) {
      problem = "a failed platform call reads \"throw 0x<code> <message>\"";
      return std::nullopt;
    }
    t.Threw = true;
    t.Code = static_cast<std::int32_t>(code);
    // The message is the rest of the line after the code and one blank.
    const std::size_t at = static_cast<std::size_t>(outcome[1].data() - line.data()) + outcome[1].size();
    if (at + 1 < line.size()) t.Message = std::string(line.substr(at + 1));
    return t;
  }

  const std::optional<I2cTransferStatus> status = outcome.empty() ? std::nullopt : StatusByName(outcome[0]);
  if (!status || outcome.size() < 2 || !Number(outcome[1], t.Result.BytesTransferred)) {
    problem = "the result is a status name (FullTransfer, PartialTransfer, SlaveAddressNotAcknowledged, "
              "ClockStretchTimeout, UnknownError) and the count of bytes moved";
    return std::nullopt;
  }
  t.Result.Status = *status;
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
  if (j != outcome.size()) {
    problem = "unexpected text after the result";
    return std::nullopt;
  }
  const std::size_t delivered = DeliveredBytes(t.Kind, t.Out.size(), t.ReadCount, t.Result.BytesTransferred);
  if (t.In.size() != delivered) {
    problem = std::to_string(t.Result.BytesTransferred) + " bytes moved deliver " + std::to_string(delivered) +
              " read bytes, and the line lists " + std::to_string(t.In.size());
    return std::nullopt;
  }
  return t;
}

std::unique_ptr<TranscriptFile> TranscriptFile::Open(const std::filesystem::path& file) {
  // Binary, so a line ends with LF on every system.
#ifdef _WIN32
  std::FILE* f = _wfopen(file.c_str(), L"ab");
#else
  std::FILE* f = std::fopen(file.c_str(), "ab");
#endif
  if (!f) return nullptr;
  return std::unique_ptr<TranscriptFile>(new TranscriptFile(f));
}

TranscriptFile::~TranscriptFile() { std::fclose(file_); }

void TranscriptFile::Append(const std::string& line) {
  std::fputs(line.c_str(), file_);
  std::fputc('\n', file_);
  std::fflush(file_);
}

}  // namespace pd
