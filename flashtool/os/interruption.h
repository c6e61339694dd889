// Interruptions of the flash tool: console writes that fail, and requests to end the process.
//
// Once the controller has been taken out of TCPC mode, the operation must run to its end (flash
// mode left, controller reset, verdict written); a controller left in flash mode with a half
// written flash is worse than any late end of the process. So:
//   - a console write to a pipe or terminal that has gone away fails quietly instead of ending
//     the process (POSIX: SIGPIPE is ignored from the start; Windows: a failed write is only a
//     failed write), and a file write past a file-size limit fails with an error the writer
//     reports (POSIX: SIGXFSZ is ignored as well);
//   - while an InterruptionGuard lives, a request to end the process is held: POSIX SIGINT
//     (Ctrl-C), SIGQUIT (Ctrl-\ on a terminal), SIGHUP (terminal or SSH session gone) and
//     SIGTERM; Windows' console control events Ctrl+C, Ctrl+Break and the console window
//     closing. When the run has ended, HonourHeldInterruption ends the process as the request
//     asked (the signal's own death on POSIX, STATUS_CONTROL_C_EXIT on Windows).
// Outside a guard every request acts at once, as without this unit. A request the process was
// started to ignore (nohup, a background job) stays ignored. Windows ends a process whose
// console window closes a few seconds after asking, whatever it does; the guard holds that off
// only so long.
#pragma once

#ifndef _WIN32
#include <signal.h>
#endif

namespace pd {

// Called once at the start of the process, before anything is written.
void IgnoreBrokenPipes();

// Holds interruption requests from its making to its end; guards nest.
class InterruptionGuard {
 public:
  InterruptionGuard();
  ~InterruptionGuard();
  InterruptionGuard(const InterruptionGuard&) = delete;
  InterruptionGuard& operator=(const InterruptionGuard&) = delete;
};

// The first request held by a guard (the POSIX signal number, or the Windows control event plus
// one), or 0 when none arrived; clears it.
int TakeHeldInterruption();

// Whether a guard holds a request, without taking it.
bool InterruptionHeld();

// Ends the process as a held request asked; returns when none was held.
void HonourHeldInterruption();

#ifndef _WIN32
// Starting another program while a guard lives. A child forked while the held signals are
// blocked starts with them blocked, so it cannot run this process's handler (which would swallow
// a terminal's Ctrl-C meant for it) before ResetSignalsForNewProgram. While this lives the held
// signals are blocked in the calling thread; at its end the mask is as before, and a request that
// came meanwhile is held as usual.
class HeldSignalsBlocked {
 public:
  HeldSignalsBlocked();
  ~HeldSignalsBlocked();
  HeldSignalsBlocked(const HeldSignalsBlocked&) = delete;
  HeldSignalsBlocked& operator=(const HeldSignalsBlocked&) = delete;

  // Whether a request is held, or has come since the block and waits to be delivered. A signal
  // the process ignores is no request, pending or not.
  bool RequestArrived() const;

 private:
  sigset_t before_;
};

// In a child between fork and exec (async-signal-safe): the held signals get back what the
// process was started with (SIG_DFL, or SIG_IGN for one it was started to ignore), the signals
// this unit ignores get SIG_DFL, and nothing is blocked. A request pending in the child then acts
// at once.
void ResetSignalsForNewProgram();
#endif

}  // namespace pd
