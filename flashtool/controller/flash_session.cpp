/*
 * Runs the caller's admit and work callbacks at fixed points between the controller primitives, so
 * that flash mode is entered only for an admitted chip.
 */
#include "flashtool/controller/flash_session.h"

namespace pd {

bool RunFlashSession(I2cDevice& device, RunContext& run, const FlashSession& session) {
  ExitTcpcMode(device, run);
  ChipId id{};
  const bool recognised = ReadChipId(device, run, id);
  if (!session.admit(id, recognised)) return false;

  EnterFlashMode(device, run);
  session.work();
  LeaveFlashMode(device, run);
  if (session.reset) {
    if (session.resetNotice) run.console.Out("%s", session.resetNotice);
    ResetController(device, run);
  }
  return true;
}

}  // namespace pd
