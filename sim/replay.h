// Replay: a device of the simulated bus that answers from a recorded run instead of the model.
// Each transfer must be the next one of the recording (kind, bytes sent, read count); it gets the
// recorded status, bytes moved and bytes read, or the recorded platform failure. Time stamps are
// not compared, but the clock never runs behind them: a transfer starts no earlier than it did in
// the recording, so waits the tool times (an erase's deadline) end where they ended there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "flashtool/i2c/transcript.h"

namespace pd::sim {

// The largest recording a bench reads: a read-back of a whole 16 MB flash records about 50 MB.
constexpr std::size_t kMaxRecordingSize = std::size_t{64} << 20;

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

  std::string Name;  // the file, as messages name it
  // The run line, when the run has one (a bench's transcript has none).
  std::optional<TranscriptRun> Run;
  int RunLine = 0;  // its line
  // The run's opening failed: the device was not opened, and the run ended there.
  std::optional<TranscriptOpening> FailedOpening;
  StepList Steps;
  // Where a transfer beyond the last would stand: the line after the run.
  int EndLine = 1;
};

// A recording file that cannot be replayed: the line and the problem.
class RecordingError : public std::runtime_error {
 public:
  RecordingError(int line, const std::string& problem)
      : std::runtime_error("line " + std::to_string(line) + ": " + problem), line_(line) {}
  int line() const noexcept { return line_; }

 private:
  int line_;
};

// The first run of a transcript: its run line, the failed opening that may follow it, and its
// transfer lines up to the next run line (# ...) or the end. Blank lines are skipped. A last line
// without its line end is one the recording was cut in (the recorder writes each line whole or
// cuts it off again, but another writer may not): the recording ends before it. Throws
// RecordingError.
Recording ParseRecording(std::string text, std::string name);

// The run sent a transfer the recording does not have at that place, or opened its device
// otherwise than the recorded run. Ends the run.
class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The run opens its device (address and speed in `settings`) where `recording` answers. Throws
// ReplayError, before any transfer, when the recorded run opened another address or speed; repeats
// a recorded failed opening: raises its PlatformException, or gives false for no device. True when
// the device opens.
bool ReplayOpening(const Recording& recording, const I2cConnectionSettings& settings);

}  // namespace pd::sim
