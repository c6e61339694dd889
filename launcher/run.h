// The launcher's run: write the payloads, pause, run the flash tool's full update, wait for it,
// delete what was written and the verdict file, and tell the outcome by the exit code.
#pragma once

#include <memory>

#include "flashtool/os/clock.h"
#include "flashtool/os/console.h"
#include "launcher/pc_model.h"
#include "launcher/system.h"

namespace pd::launcher {

// The platform's own system for the current directory (posix/ or win32/).
std::unique_ptr<LauncherSystem> MakeSystem();

// One run of the package. Returns the exit code: 0 when the flash tool's verdict was PASS and the
// controller then reported the image's version as running; kExitAnotherRun when another run of
// the package holds the PC; 1 otherwise (FAIL or no verdict, the new firmware not confirmed, a
// payload that could not be written, the tool not started).
// Around the update: the PC's run lock first; the controller's version read before the update;
// the record of a confirmed update; one block appended to the PC's log, with the update's wire
// recording kept beside it.
// Stop requests are held for the whole run (see flashtool/os/interruption.h): one that came
// before the tool started to run cancels the run, its files removed; one that came later waits
// for the tool and the clean-up. The caller honours it afterwards.
int RunPackage(LauncherSystem& system, Clock& clock, Console& console);
// The same for a release that serves the PCs of `models` alone (pc_model.h): on a PC of another
// model (or of none the system can read) the run ends once it holds the lock, before any payload
// is written or any transfer made, with kExitNotForThisPc. A run that the tool refused for a
// condition that passes (on the battery, the address in use) ends with kExitTryLater. Every run
// that gets past the lock, and one refused at the lock's place, leaves an entry in the system's
// log (system_log.h).
int RunPackage(LauncherSystem& system, Clock& clock, Console& console, const ReleaseModels& models);

}  // namespace pd::launcher
