// Replay: a device of the simulated bus that answers from a recorded run instead of the model.
// Each transfer must be the next one of the recording (kind, bytes sent, read count); it gets the
// recorded status, bytes moved and bytes read, or the recorded platform failure. Time stamps are
// not compared, but the clock never runs behind them: a transfer starts no earlier than it did in
// the recording, so waits the tool times (an erase's deadline) end where they ended there.
#pragma once

#include <cstddef>
#include <memory>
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
  std::string Name;  // the file, as messages name it
  std::vector<Step> Steps;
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

// The first run of a transcript: its transfer lines up to the next run line (# ...) or the end.
// Blank lines are skipped. Throws RecordingError.
Recording ParseRecording(std::string_view text, std::string name);

// The run sent a transfer the recording does not have at that place. Ends the run.
class ReplayError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace pd::sim
