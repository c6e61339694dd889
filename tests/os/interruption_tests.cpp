// Holding requests to stop while the controller is out of TCPC mode, in-process.
#include <gtest/gtest.h>

#include "flashtool/os/interruption.h"

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace pd {
namespace {

TEST(InterruptionGuard, HoldsStopRequestsUntilTheRunHonoursThem) {
  for (int sig : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    {
      InterruptionGuard hold;
      raise(sig);  // the default action would end this test process here
      {
        InterruptionGuard nested;
        raise(SIGTERM);
      }
      raise(SIGINT);  // still held after the nested guard ended
    }
    // The first request counts; the signals act at once again.
    EXPECT_EQ(TakeHeldInterruption(), sig);
    EXPECT_EQ(TakeHeldInterruption(), 0);
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
  }
}

// nohup and background jobs start a program with these ignored: they stay ignored.
TEST(InterruptionGuard, IgnoredSignalStaysIgnored) {
  signal(SIGHUP, SIG_IGN);
  {
    InterruptionGuard hold;
    raise(SIGHUP);
  }
  EXPECT_EQ(TakeHeldInterruption(), 0);
  struct sigaction now {};
  sigaction(SIGHUP, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  signal(SIGHUP, SIG_DFL);
}

// While the held signals are blocked (a program being started), Linux keeps one the process
// ignores pending until the unblocking discards it: that is no request, one the guard holds is.
TEST(HeldSignalsBlocked, OnlyASignalTheGuardHoldsIsARequest) {
  signal(SIGHUP, SIG_IGN);
  {
    InterruptionGuard hold;
    {
      HeldSignalsBlocked blocked;
      raise(SIGHUP);
      EXPECT_FALSE(blocked.RequestArrived());
      raise(SIGTERM);
      EXPECT_TRUE(blocked.RequestArrived());
    }
  }
  EXPECT_EQ(TakeHeldInterruption(), SIGTERM);
  signal(SIGHUP, SIG_DFL);
}

TEST(InterruptionGuardDeathTest, HeldRequestEndsTheProcessAsTheSignalDoes) {
  EXPECT_EXIT(
      {
        {
          InterruptionGuard hold;
          raise(SIGTERM);
        }
        HonourHeldInterruption();
        std::exit(0);
      },
      testing::KilledBySignal(SIGTERM), "");
  // Nothing held: the run ends as it would.
  EXPECT_EXIT(
      {
        HonourHeldInterruption();
        std::exit(3);
      },
      testing::ExitedWithCode(3), "");
}

// A console write to a pipe without a reader fails; it does not end the process.
TEST(InterruptionGuardDeathTest, BrokenPipeIsAFailedWriteOnly) {
  EXPECT_EXIT(
      {
        IgnoreBrokenPipes();
        int ends[2];
        if (pipe(ends) != 0) std::exit(2);
        close(ends[0]);
        const bool failed = write(ends[1], "x", 1) < 0 && errno == EPIPE;
        std::exit(failed ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pd

#else
#include <windows.h>

#include <cstdio>

namespace pd {
namespace {

// Stands in for the rest of the handler list (the system's own handler would end the process):
// a close event passed on by the guard ends here.
BOOL WINAPI KeepRunning(DWORD event) { return event == CTRL_CLOSE_EVENT ? TRUE : FALSE; }

InterruptionGuard* guard = nullptr;

DWORD WINAPI EndGuard(void*) {
  delete guard;
  return 0;
}

// The console window closing while a guard lives: the system starts a thread at the console's
// control routine, which calls the handlers with the console's handler list held. The guard holds
// the event until it ends, and its end (which takes its handler off that list) must not wait for
// the handler that waits for it.
TEST(InterruptionGuard, CloseEventIsHeldUntilTheGuardEndsAndItsEndDoesNotWaitForIt) {
  auto* routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) GTEST_SKIP() << "no CtrlRoutine to deliver a control event with";
  ASSERT_TRUE(SetConsoleCtrlHandler(KeepRunning, TRUE));
  guard = new InterruptionGuard;
  HANDLE delivery = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(CTRL_CLOSE_EVENT), 0, nullptr);
  ASSERT_NE(delivery, nullptr);
  for (int i = 0; i < 10000 && !InterruptionHeld(); ++i) Sleep(1);
  ASSERT_TRUE(InterruptionHeld());
  EXPECT_EQ(WaitForSingleObject(delivery, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the close event was let go";

  HANDLE ending = CreateThread(nullptr, 0, EndGuard, nullptr, 0, nullptr);
  ASSERT_NE(ending, nullptr);
  if (WaitForSingleObject(ending, 10000) != WAIT_OBJECT_0) {
    // The two threads wait for each other for good: nothing after this could run.
    std::fprintf(stderr, "The guard's end deadlocked with the close event's handler\n");
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 1);
  }
  EXPECT_EQ(WaitForSingleObject(delivery, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(ending);
  CloseHandle(delivery);
  EXPECT_TRUE(SetConsoleCtrlHandler(KeepRunning, FALSE));
  EXPECT_EQ(TakeHeldInterruption(), CTRL_CLOSE_EVENT + 1);
}

}  // namespace
}  // namespace pd
#endif
