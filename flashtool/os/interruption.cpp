#include "flashtool/os/interruption.h"

#include <atomic>
#include <csignal>
#include <iterator>
#include <cstdio>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pd {
namespace {

std::atomic<int> guardDepth{0};
// Written by the handler only while a guard lives.
volatile std::sig_atomic_t held = 0;

}  // namespace

#ifdef _WIN32

namespace {

// Set while no guard lives; a close event's handler waits for it.
HANDLE released = CreateEventW(nullptr, TRUE, TRUE, nullptr);

BOOL WINAPI HoldControlEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      if (held == 0) held = static_cast<std::sig_atomic_t>(event + 1);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this returns: it waits here (on the system's thread for the event)
      // until the operation has ended.
      if (held == 0) held = static_cast<std::sig_atomic_t>(event + 1);
      WaitForSingleObject(released, INFINITE);
      return FALSE;
    default:
      return FALSE;
  }
}

}  // namespace

void IgnoreBrokenPipes() {}

InterruptionGuard::InterruptionGuard() {
  if (guardDepth.fetch_add(1) != 0) return;
  ResetEvent(released);
  SetConsoleCtrlHandler(HoldControlEvent, TRUE);
}

InterruptionGuard::~InterruptionGuard() {
  if (guardDepth.fetch_sub(1) != 1) return;
  // A close event's handler is let go first. The system's thread for the event holds the
  // console's list of handlers while it calls them, and taking ours off the list waits for that
  // list: the other order would wait for a handler that waits for us.
  SetEvent(released);
  SetConsoleCtrlHandler(HoldControlEvent, FALSE);
}

void HonourHeldInterruption() {
  if (TakeHeldInterruption() == 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // How the system ends a console process on Ctrl+C.
  ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

#else

namespace {

constexpr int kHeldSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
// Ignored by the process for its own sake (a failed write is reported where it happens).
constexpr int kIgnoredSignals[] = {SIGPIPE, SIGXFSZ};
struct sigaction before[std::size(kHeldSignals)];
bool installed[std::size(kHeldSignals)];

sigset_t HeldSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : kHeldSignals) sigaddset(&set, s);
  return set;
}

void HoldSignal(int signal) {
  if (held == 0) held = signal;
}

}  // namespace

void IgnoreBrokenPipes() {
  // A write to a closed pipe then fails with EPIPE, and one past a file-size limit with EFBIG,
  // which the writer reports.
  for (int s : kIgnoredSignals) std::signal(s, SIG_IGN);
}

InterruptionGuard::InterruptionGuard() {
  if (guardDepth.fetch_add(1) != 0) return;
  struct sigaction hold {};
  hold.sa_handler = HoldSignal;
  hold.sa_flags = SA_RESTART;  // transfers and sleeps go on as if nothing had come
  hold.sa_mask = HeldSignalSet();
  for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
    installed[i] = false;
    if (sigaction(kHeldSignals[i], nullptr, &before[i]) != 0) continue;
    if (!(before[i].sa_flags & SA_SIGINFO) && before[i].sa_handler == SIG_IGN) continue;  // stays ignored
    installed[i] = sigaction(kHeldSignals[i], &hold, nullptr) == 0;
  }
}

InterruptionGuard::~InterruptionGuard() {
  if (guardDepth.fetch_sub(1) != 1) return;
  for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
    if (installed[i]) sigaction(kHeldSignals[i], &before[i], nullptr);
    installed[i] = false;
  }
}

void HonourHeldInterruption() {
  const int signal = TakeHeldInterruption();
  if (signal == 0) return;
  std::fflush(stdout);
  std::fflush(stderr);
  // The signal's own action, so whoever waits for the process sees it ended by that signal.
  std::signal(signal, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signal);
  sigprocmask(SIG_UNBLOCK, &only, nullptr);
  std::raise(signal);
  _exit(128 + signal);
}

HeldSignalsBlocked::HeldSignalsBlocked() {
  const sigset_t held = HeldSignalSet();
  pthread_sigmask(SIG_BLOCK, &held, &before_);
}

HeldSignalsBlocked::~HeldSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }

bool HeldSignalsBlocked::RequestArrived() const {
  if (InterruptionHeld()) return true;
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  for (int s : kHeldSignals) {
    if (sigismember(&pending, s) != 1) continue;
    // Linux keeps a blocked signal pending although it is ignored (nohup, a background job), and
    // discards it at the unblocking: no request. Only one a guard holds, or one whose default
    // action ends the process, is.
    struct sigaction now {};
    if (sigaction(s, nullptr, &now) != 0) return true;
    if ((now.sa_flags & SA_SIGINFO) || now.sa_handler != SIG_IGN) return true;
  }
  return false;
}

void ResetSignalsForNewProgram() {
  // A held signal without a handler of ours still has what the process was started with.
  for (std::size_t i = 0; i < std::size(kHeldSignals); ++i) {
    if (installed[i]) sigaction(kHeldSignals[i], &before[i], nullptr);
  }
  struct sigaction standard {};
  standard.sa_handler = SIG_DFL;
  sigemptyset(&standard.sa_mask);
  for (int s : kIgnoredSignals) sigaction(s, &standard, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
}

#endif

bool InterruptionHeld() { return held != 0; }

int TakeHeldInterruption() {
  const int request = held;
  held = 0;
  return request;
}

}  // namespace pd
