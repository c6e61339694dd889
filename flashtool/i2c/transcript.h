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
//   t=<us> stdout "<text>"                               what the tool printed on standard output
//   t=<us> stderr "<text>"                               ... and on the standard error stream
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
//
// A console line holds the text of one print of the tool (a line, part of one, a progress mark),
// stamped when it was printed, so it stands between the transfers it came between. The text is
// quoted, with \\, \", \n, \r and \t for a backslash, a quote, LF, CR and TAB, and \xHH for
// any other control byte and any byte that is not part of well-formed UTF-8 (the progress mark is
// \xDB). Text printed before the run opened its device follows the run line, with its own earlier
// stamps; a run that opens no device records nothing. Replay passes over console lines, and a
// recording without them (made before the tool copied its text) reads as before.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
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

// What the tool printed, as a console line keeps it.
struct TranscriptConsole {
  std::uint64_t Microseconds = 0;
  bool Error = false;  // the standard error stream; else standard output
  std::string Text;    // the bytes as printed
};
std::string FormatConsoleLine(const TranscriptConsole& console);
bool IsConsoleLine(std::string_view line);
std::optional<TranscriptConsole> ParseConsoleLine(std::string_view line, std::string& problem);

// The largest recording that is read: a read-back of a whole 16 MB flash records about 50 MB.
constexpr std::size_t kMaxRecordingSize = std::size_t{64} << 20;

// A recorded run as read back from a transcript.
struct Recording {
  struct Step {
    int Line = 0;  // in the file, from 1
    TranscriptTransfer Transfer;
  };
  // The run's transfers. They are kept as the text of the file with the place of each line, and
  // read from it when asked for (each line was checked when the file was read): a recording costs
  // little more memory than its size, where its transfers as objects would cost many times that.
  class StepList {
   public:
    std::size_t size() const { return places_.size(); }
    bool empty() const { return places_.empty(); }
    Step operator[](std::size_t i) const;

   private:
    friend Recording ParseRecording(std::string text, std::string name);
    struct Place {
      std::uint32_t Offset;  // in the text (a recording is at most kMaxRecordingSize bytes)
      std::uint32_t Line;
    };
    std::string text_;
    std::vector<Place> places_;
  };
  // A console line of the run, and how many of its transfers came before it.
  struct Print {
    int Line = 0;
    std::size_t After = 0;
    TranscriptConsole Console;
  };

  std::string Name;  // the file, as messages name it
  // The run line, when the run has one (a bench's transcript has none).
  std::optional<TranscriptRun> Run;
  int RunLine = 0;  // its line
  // The run's opening failed: the device was not opened, and the run ended there.
  std::optional<TranscriptOpening> FailedOpening;
  StepList Steps;
  // What the tool printed, in order; none in a recording made before the tool copied its text.
  std::vector<Print> Prints;
  // Where a transfer beyond the last would stand: the line after the run.
  int EndLine = 1;
  // What follows the run in the file: the run lines of later runs, and the `#` lines that are no
  // run line (the first of those ends the run all the same), with the line of the first of each.
  std::size_t LaterRuns = 0;
  int LaterRunLine = 0;
  std::size_t OtherHashLines = 0;
  int OtherHashLine = 0;
};

// A recording file that cannot be read: the line and the problem.
class RecordingError : public std::runtime_error {
 public:
  RecordingError(int line, const std::string& problem)
      : std::runtime_error("line " + std::to_string(line) + ": " + problem), line_(line) {}
  int line() const noexcept { return line_; }

 private:
  int line_;
};

// The first run of a transcript: its run line, the failed opening that may follow it, its
// transfer and console lines up to the next run line (# ...) or the end. Blank lines are skipped.
// A last line without its line end is one the recording was cut in (the recorder writes each line
// whole or cuts it off again, but another writer may not): the recording ends before it. Throws
// RecordingError.
Recording ParseRecording(std::string text, std::string name);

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
