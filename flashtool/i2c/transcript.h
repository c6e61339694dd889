// The transcript: one line of text per I2C transfer. The simulated bus logs its traffic in it, a
// recorded run is kept in it, and the simulated bus replays a recorded run from it. This is the
// one place that writes and reads the form.
//
//   t=<us> W <out>  => <status> <moved>                  write
//   t=<us> WR <out> / <count>  => <status> <moved> : <in> write-read: count asked, bytes delivered
//   t=<us> R / <count>  => <status> <moved> : <in>       read
//   t=<us> <request>  => throw 0x<code> <message>        the platform call itself failed
//   # run: <command line> | controller: <id> | address: 0x<a> | speed: <k> kHz
//   t=<us> FromId  => no device                          the run's opening gave no device
//   t=<us> FromId  => throw 0x<code> <message>           the run's opening failed
//
// <us> is the run's clock in microseconds when the transfer starts; bytes are two upper-case
// hexadecimal digits separated by one blank; <status> is the I2cTransferStatus name; <moved> is
// BytesTransferred. The bytes delivered are those of <moved> beyond the written ones (at most the
// count asked). A line beginning with # starts a recorded run: the tool's command line and the
// connection it opened. When that opening fails, the line after it says how.
//
// In the run line, an argument stands as it is (backslashes of a Windows path too) unless it is
// empty, is "|", or holds a blank, a quote or a line break; then it stands in quotes, with \\,
// \", \n and \r for a backslash, a quote, LF and CR. The controller id stands as it is unless
// it holds a line break or begins with a quote; then it is quoted the same way. So no run line
// spans two lines, and the command line reads back exactly. Recordings made before quoted words
// were escaped still read: a quoted word with a backslash that starts none of the four escapes
// is taken as it stands.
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
#include "flashtool/os/files.h"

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

// A run line read back.
struct TranscriptRun {
  std::vector<std::string> CommandLine;
  std::string ControllerId;
  std::uint32_t SlaveAddress = 0;
  std::uint32_t SpeedKHz = 0;
};
std::optional<TranscriptRun> ParseRunLine(std::string_view line, std::string& problem);

// The run's opening of its device, when the platform call failed or gave no device.
struct TranscriptOpening {
  std::uint64_t Microseconds = 0;
  bool Threw = false;  // else: no device (the address is held by another user)
  std::int32_t Code = 0;
  std::string Message;
};
std::string FormatOpening(const TranscriptOpening& opening);
bool IsOpeningLine(std::string_view line);
std::optional<TranscriptOpening> ParseOpening(std::string_view line, std::string& problem);

// Where transcript lines go.
class TranscriptSink {
 public:
  virtual ~TranscriptSink() = default;
  // False while nothing would keep a line, so the lines need not be made.
  virtual bool Active() const { return true; }
  virtual void Append(const std::string& line) = 0;
};

// A file the lines are appended to, each written through at once, so a run that dies keeps every
// line up to its last transfer. A line goes in whole or not at all: one that cannot be written (a
// full disk, a file-size limit) is cut off again, and no later line is tried, so the file keeps
// the run up to the line before, with no gap and no line in part; the failure is kept for the end
// of the run.
class TranscriptFile final : public TranscriptSink {
 public:
  // Null when the file cannot be opened for appending. Whatever stands under the name is opened
  // (a pipe a test reads the simulated bus's transcript from, too).
  static std::unique_ptr<TranscriptFile> Open(const std::filesystem::path& file);
  // Only a regular file, or a new one: null, with the reason in `reason`, when it cannot be
  // opened, kNotRegularFile for a FIFO, a folder or a device, which is never opened.
  static std::unique_ptr<TranscriptFile> OpenRegular(const std::filesystem::path& file, std::string& reason);
  // Lines into a file open for appending.
  explicit TranscriptFile(OutputFile file) : file_(std::move(file)) {}
  TranscriptFile(const TranscriptFile&) = delete;
  TranscriptFile& operator=(const TranscriptFile&) = delete;

  void Append(const std::string& line) override;

  // Why the first line that failed could not be written (the system's text); empty while none did.
  const std::string& Failure() const { return failure_; }
  // Lines given to Append, and of them those not written (from the first that failed on).
  std::size_t LinesGiven() const { return given_; }
  std::size_t LinesLost() const { return lost_; }

 private:
  OutputFile file_;
  std::string failure_;
  std::size_t given_ = 0;
  std::size_t lost_ = 0;
};

}  // namespace pd
