// The transcript: one line of text per I2C transfer. The simulated bus logs its traffic in it, a
// recorded run is kept in it, and the simulated bus replays a recorded run from it. This is the
// one place that writes and reads the form.
//
//   t=<us> W <out>  => <status> <moved>                  write
//   t=<us> WR <out> / <count>  => <status> <moved> : <in> write-read: count asked, bytes delivered
//   t=<us> R / <count>  => <status> <moved> : <in>       read
//   t=<us> <request>  => throw 0x<code> <message>        the platform call itself failed
//   # run: <command line> | controller: <id> | address: 0x<a> | speed: <k> kHz
//
// <us> is the run's clock in microseconds when the transfer starts; bytes are two upper-case
// hexadecimal digits separated by one blank; <status> is the I2cTransferStatus name; <moved> is
// BytesTransferred. The bytes delivered are those of <moved> beyond the written ones (at most the
// count asked). A line beginning with # starts a recorded run: the tool's command line and the
// connection it opened.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "flashtool/i2c/i2c.h"

namespace pd {

// One transfer as the transcript keeps it.
struct TranscriptTransfer {
  std::uint64_t Microseconds = 0;
  I2cTransferKind Kind = I2cTransferKind::Write;
  std::vector<std::uint8_t> Out;  // empty for a read
  std::size_t ReadCount = 0;      // 0 for a write
  // The platform call failed outright: its code and message instead of a result.
  bool Threw = false;
  std::int32_t Code = 0;
  std::string Message;
  I2cTransferResult Result;
  std::vector<std::uint8_t> In;  // the bytes delivered
};

// Bytes a transfer delivered into its read buffer: those of `moved` beyond the written ones.
std::size_t DeliveredBytes(I2cTransferKind kind, std::size_t writeCount, std::size_t readCount, std::uint32_t moved);

// What the tool asked for: "W FF C0", "WR FF C0 / 4", "R / 2".
std::string FormatRequest(I2cTransferKind kind, std::span<const std::uint8_t> out, std::size_t readCount);
std::string FormatTransfer(const TranscriptTransfer& transfer);
// The first line of a recorded run.
std::string FormatRunLine(const std::vector<std::string>& commandLine, const std::string& controllerId,
                          const I2cConnectionSettings& settings);

inline bool IsRunLine(std::string_view line) { return !line.empty() && line[0] == '#'; }
// A transfer line read back; nothing, with the reason in `problem`, when the line is not one.
std::optional<TranscriptTransfer> ParseTransfer(std::string_view line, std::string& problem);

// Where transcript lines go.
class TranscriptSink {
 public:
  virtual ~TranscriptSink() = default;
  // False while nothing would keep a line, so the lines need not be made.
  virtual bool Active() const { return true; }
  virtual void Append(const std::string& line) = 0;
};

// A file the lines are appended to, each written through at once, so a run that dies keeps every
// line up to its last transfer.
class TranscriptFile final : public TranscriptSink {
 public:
  // Null when the file cannot be opened for appending.
  static std::unique_ptr<TranscriptFile> Open(const std::filesystem::path& file);
  ~TranscriptFile() override;
  TranscriptFile(const TranscriptFile&) = delete;
  TranscriptFile& operator=(const TranscriptFile&) = delete;

  void Append(const std::string& line) override;

 private:
  explicit TranscriptFile(std::FILE* file) : file_(file) {}
  std::FILE* file_;
};

}  // namespace pd
