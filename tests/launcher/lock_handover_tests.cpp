// The run lock that cannot be handed on to the programs the launcher starts: with close-on-exec
// left set, a killed launcher would leave the PC unlocked while its tool still works, so the run
// is refused as one whose lock cannot be taken. The call fails through a seccomp filter.
#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <string>

#include "launcher/posix/system.h"
#include "tests/support/failing_call.h"
#include "tests/support/temp_dir.h"

namespace pd::launcher {
namespace {

TEST(PosixLauncherSystem, ALockThatCannotBeInheritedRefusesTheRun) {
  test::TempDir dir, places;
  const std::string said = test::InChildWithFailingCall(SYS_fcntl, F_SETFD, EIO, [&] {
    PosixSystem system({}, dir.path(), FleetPlaces{places / "lock"});
    std::string reason;
    const LauncherSystem::RunLock lock = system.LockRun(reason);
    return std::string(lock == LauncherSystem::RunLock::Refused ? "refused: " : "not refused: ") + reason;
  });
  if (said == test::kNoSeccomp) GTEST_SKIP() << said;
  EXPECT_EQ(said, "refused: \"" + (places / "lock").string() + "\" cannot be handed on to the tool: Input/output error");
}

}  // namespace
}  // namespace pd::launcher
