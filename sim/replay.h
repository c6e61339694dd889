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

// The recording's form and its reader live with the transcript (flashtool/i2c/transcript.h).
using pd::kMaxRecordingSize;
using pd::ParseRecording;
using pd::Recording;
using pd::RecordingError;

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
