// The sequence the flash operations (update, erase, read-back) share: the TCPC exit, the
// identification, flash mode entered, the operation's work, flash mode left, and the reset
// where the operation asks for it. Each operation says only what differs.
#pragma once

#include <functional>

#include "flashtool/controller/primitives.h"
#include "flashtool/i2c/i2c.h"
#include "flashtool/run/run.h"

namespace pd {

struct FlashSession {
  // Given the identification (and whether the chip is recognised, its profile then set): true to
  // go on into flash mode. An operation that refuses the chip says so here, in its own words.
  std::function<bool(const ChipId& id, bool recognised)> admit;
  // The work in flash mode.
  std::function<void()> work;
  // Reset the controller once flash mode is left, printing `resetNotice` first when there is one.
  bool reset = false;
  const char* resetNotice = nullptr;
};

// ExitTcpcMode, ReadChipId, admit; then EnterFlashMode, work, LeaveFlashMode and, when asked,
// ResetController. True when flash mode was entered and left. A refused chip gets no further
// transfer: it stays out of TCPC mode and is not reset. An exception thrown on the way ends the
// session where it stands; a platform failure in one of the session's own steps names it
// (step.h), the work names its own.
bool RunFlashSession(I2cDevice& device, RunContext& run, const FlashSession& session);

}  // namespace pd
