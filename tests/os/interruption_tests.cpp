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
#endif
