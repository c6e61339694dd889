/*
 * Carries a flash operation through the shared sequence, calling back into the operation once to
 * admit the chip and once to do its work.
 */
#include "flashtool/controller/flash_session.h"

#include "flashtool/controller/step.h"

namespace pd {

bool RunFlashSession(I2cDevice& device, RunContext& run, const FlashSession& session) {
  InStep("leaving TCPC mode", [&] { ExitTcpcMode(device, run); });
  ChipId id{};
  const bool recognised = InStep("reading the chip id", [&] { return ReadChipId(device, run, id); });
  // An unrecognised chip does not end the session by itself; admit decides.
  if (!session.admit(id, recognised)) return false;

  InStep("entering flash mode", [&] { EnterFlashMode(device, run); });
  // work returns no outcome, so flash mode is left afterwards whatever it achieved, unless it
  // throws.
  session.work();
  InStep("leaving flash mode", [&] { LeaveFlashMode(device, run); });
  if (session.reset) {
    if (session.resetNotice) run.console.Out("%s", session.resetNotice);
    InStep("resetting the controller", [&] { ResetController(device, run); });
  }
  return true;
}

}  // namespace pd
