// The launcher's POSIX layer on a real folder, with a stand-in for the flash tool.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/posix/system.h"
#include "launcher/run.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace pd::launcher {
namespace {

using pd::test::FakeClock;
using pd::test::ReadWhole;
using pd::test::Listing;
using pd::test::TempDir;
namespace fs = std::filesystem;

std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

LinkedPayload Linked(std::string_view type, std::string_view name, const std::string& bytes) {
  const auto* begin = reinterpret_cast<const unsigned char*>(bytes.data());
  return {type, name, begin, begin + bytes.size()};
}

const std::string kStandIn = ReadWhole(PD_LAUNCHER_STAND_IN);

// A package carrying the stand-in as the flash tool.
// The image's signature field says 0.04 (bytes 00 04 at 0x4A), as the stand-in's confirmation does.
const std::string kDummy = "1", kPdCheck = "0\r\n0\r\n0",
                  kImage = std::string(0x40, 'i') + std::string("KVO4470-PD\x00\x04" "0.04", 16) + "the image";
const LinkedPayload kStandInPackage[] = {
    Linked("INIFILE1", "INIFILE", kDummy),
    Linked("INIFILE2", "INIFILE", kPdCheck),
    Linked("BINARYFILE1", "BINARYFILE", kImage),
    Linked("EXEFILE1", "EXEFILE", kStandIn),
};

TEST(PosixLauncherSystem, FindsPayloadsByTypeAndNameIgnoringCase) {
  const std::string one = "1", two = "0\r\n0\r\n0";
  const LinkedPayload directory[] = {Linked("INIFILE1", "INIFILE", one), Linked("INIFILE2", "INIFILE", two)};
  PosixSystem system(directory);
  auto found = system.FindPayload("INIfile2", "inifile");
  ASSERT_TRUE(found);
  EXPECT_EQ(std::string(found->begin(), found->end()), "0\r\n0\r\n0");
  EXPECT_FALSE(system.FindPayload("INIfile3", "inifile"));
  EXPECT_FALSE(system.FindPayload("inifile", "INIfile1"));
}

TEST(PosixLauncherSystem, WritesNewFilesWithExactBytesReplacingWhatHadTheName) {
  TempDir dir;
  dir.WriteFile("PDcheck.ini", "old settings, longer than the new ones");
  dir.WriteFile("target.txt", "not to be touched");
  fs::create_symlink("target.txt", dir / "dummyByte.ini");
  PosixSystem system({}, dir.path());
  std::string reason;

  ASSERT_TRUE(system.WritePayload("PDcheck.ini", Bytes("0\r\n0\r\n0"), false, reason)) << reason;
  ASSERT_TRUE(system.WritePayload("dummyByte.ini", Bytes("1"), false, reason)) << reason;
  ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;

  EXPECT_EQ(dir.ReadFile("PDcheck.ini"), "0\r\n0\r\n0");
  // A link under a payload's name is replaced, not written through.
  EXPECT_FALSE(fs::is_symlink(dir / "dummyByte.ini"));
  EXPECT_EQ(dir.ReadFile("dummyByte.ini"), "1");
  EXPECT_EQ(dir.ReadFile("target.txt"), "not to be touched");
  EXPECT_TRUE(dir.ReadFile("KVOZEROvu.exe") == kStandIn);

  struct stat st {};
  ASSERT_EQ(::stat((dir / "KVOZEROvu.exe").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  ASSERT_EQ(::stat((dir / "PDcheck.ini").c_str(), &st), 0);
  EXPECT_FALSE(st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH));
}

TEST(PosixLauncherSystem, WriteFailureGivesTheSystemsReasonAndLeavesTheNameAlone) {
  TempDir dir;
  fs::create_directory(dir / "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin");
  dir.WriteFile("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin/inside", "x");
  PosixSystem system({}, dir.path());
  std::string reason;
  EXPECT_FALSE(system.WritePayload("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", Bytes("image"), false, reason));
  EXPECT_EQ(reason, "Is a directory");
  EXPECT_EQ(dir.ReadFile("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin/inside"), "x");
}

TEST(PosixLauncherSystem, StartsTheWrittenProgramInTheFolderWithTheCommandLineWords) {
  TempDir dir;
  PosixSystem system({}, dir.path());
  std::string reason;
  ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;
  ASSERT_EQ(system.StartAndWait("KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W", reason),
            LauncherSystem::Start::Ran)
      << reason;
  EXPECT_EQ(dir.ReadFile("stand-in.log"),
            "arg KVOZEROvu.exe\narg 0x40\narg 1\narg ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin\narg W\ncwd " +
                fs::canonical(dir.path()).string() + "\n");
}

TEST(PosixLauncherSystem, ProgramReplacedUnderItsNameAfterWritingIsNotWhatRuns) {
  TempDir dir;
  PosixSystem system({}, dir.path());
  std::string reason;
  ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;

  // Another program puts its own file under the name between writing and starting.
  const std::string impostor = "#!/bin/sh\necho impostor > stand-in.log\n";
  dir.WriteFile("impostor", impostor);
  fs::permissions(dir / "impostor", fs::perms::owner_all);
  fs::rename(dir / "impostor", dir / "KVOZEROvu.exe");

  ASSERT_EQ(system.StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Ran) << reason;
  EXPECT_EQ(dir.ReadFile("stand-in.log").substr(0, 18), "arg KVOZEROvu.exe\n");
  EXPECT_EQ(dir.ReadFile("KVOZEROvu.exe"), impostor);
}

// ---- The PC beyond the folder: run lock, quiet runs, record ----

FleetPlaces PlacesIn(const TempDir& dir) {
  return FleetPlaces{dir / "lock", dir / "log", dir / "lib" / "firmware-version"};
}

TEST(PosixLauncherSystem, OneRunAtATimeHoldsTheLockUntilItEnds) {
  TempDir dir, places;
  std::string reason;
  {
    PosixSystem first({}, dir.path(), PlacesIn(places));
    ASSERT_EQ(first.LockRun(reason), LauncherSystem::RunLock::Held) << reason;
    PosixSystem second({}, dir.path(), PlacesIn(places));
    EXPECT_EQ(second.LockRun(reason), LauncherSystem::RunLock::Busy);
  }
  PosixSystem third({}, dir.path(), PlacesIn(places));
  EXPECT_EQ(third.LockRun(reason), LauncherSystem::RunLock::Held);
  EXPECT_TRUE(fs::is_empty(dir.path()));

  // The lock's folder is made where missing, closed to others; the lock file is this account's
  // alone, inherited by the programs started later.
  PosixSystem deeper({}, dir.path(), FleetPlaces{places / "run" / "pd-update" / "lock"});
  ASSERT_EQ(deeper.LockRun(reason), LauncherSystem::RunLock::Held) << reason;
  EXPECT_EQ(fs::status(places / "run" / "pd-update").permissions() & fs::perms(022), fs::perms::none);
  EXPECT_EQ(fs::status(places / "run" / "pd-update" / "lock").permissions(), fs::perms(0600));

  // Where no lock of this account's alone can be made, the run is refused, never unlocked.
  places.WriteFile("file", "");
  PosixSystem refused({}, dir.path(), FleetPlaces{places / "file" / "lock"});
  EXPECT_EQ(refused.LockRun(reason), LauncherSystem::RunLock::Refused);
  EXPECT_EQ(reason, "\"" + (places / "file").string() + "\" is not a folder");
}

// Another account that can write the folder must not reach the payloads: they go into a private
// folder made in it, where the program runs, and which goes again at the end of the work.
TEST(PosixLauncherSystem, PayloadsGoIntoAPrivateFolderWhereOthersCanWriteTheFolder) {
  for (const fs::perms mode : {fs::perms(0777), fs::perms(0770), fs::perms(01777), fs::perms(0755)}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TempDir dir;
    fs::permissions(dir.path(), mode);
    PosixSystem system({}, dir.path());
    std::string reason;
    ASSERT_TRUE(system.WritePayload("PDcheck.ini", Bytes("0"), false, reason)) << reason;
    ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;
    // Sticky or not: another account can create names in it first.
    const bool shared = mode != fs::perms(0755);
    std::vector<std::string> names = Listing(dir.path());
    if (!shared) {
      EXPECT_EQ(names, (std::vector<std::string>{"KVOZEROvu.exe", "PDcheck.ini"}));
      continue;
    }
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].starts_with(".pd-update-")) << names[0];
    const fs::path own = dir / names[0];
    EXPECT_EQ(fs::status(own).permissions(), fs::perms(0700));
    EXPECT_EQ(Listing(own), (std::vector<std::string>{"KVOZEROvu.exe", "PDcheck.ini"}));
    ASSERT_EQ(system.StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Ran) << reason;
    EXPECT_TRUE(fs::exists(own / "stand-in.log"));
    EXPECT_EQ(system.ReadSmallFile("PDcheck.ini"), "0");
    system.Remove("PDcheck.ini");
    system.Remove("KVOZEROvu.exe");
    system.EndWork();
    EXPECT_TRUE(Listing(dir.path()).empty());  // what the program made in it too
  }
}

// A folder closed to others by its mode, but whose access list grants another account write (and
// sticky, as if that helped): the payloads go into the private folder all the same.
TEST(PosixLauncherSystem, AnAccessListGrantingAnotherAccountWriteMakesThePrivateFolder) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(01755));
  // user::rwx user:65534:rwx group::r-x mask::rwx other::r-x, in the kernel's form of the list.
  struct Entry {
    std::uint16_t tag, perm;
    std::uint32_t id;
  };
  const std::uint32_t version = 2;
  const Entry entries[] = {{0x01, 7, ~0u}, {0x02, 7, 65534}, {0x04, 5, ~0u}, {0x10, 7, ~0u}, {0x20, 5, ~0u}};
  std::string acl(reinterpret_cast<const char*>(&version), sizeof version);
  acl.append(reinterpret_cast<const char*>(entries), sizeof entries);
  if (::setxattr(dir.path().c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
    GTEST_SKIP() << "the file system keeps no access lists: " << std::strerror(errno);
  }
  PosixSystem system({}, dir.path());
  std::string reason;
  ASSERT_TRUE(system.WritePayload("PDcheck.ini", Bytes("0"), false, reason)) << reason;
  const std::vector<std::string> names = Listing(dir.path());
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with(".pd-update-")) << names[0];
  system.Remove("PDcheck.ini");
  system.EndWork();
  EXPECT_TRUE(Listing(dir.path()).empty());
}

TEST(PosixLauncherSystem, QuietRunCollectsWhatTheProgramPrintsAndItsExitCode) {
  TempDir dir, places;
  PosixSystem system({}, dir.path(), PlacesIn(places));
  std::string reason, output;
  int exitCode = -1;
  EXPECT_EQ(system.RunQuietly("KVOZEROvu.exe x", output, exitCode, reason), LauncherSystem::Start::Failed);
  ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;
  ASSERT_EQ(system.RunQuietly("KVOZEROvu.exe 0x40 1 x.bin W", output, exitCode, reason), LauncherSystem::Start::Ran)
      << reason;
  EXPECT_EQ(output, "stand-in ran\n");
  EXPECT_EQ(exitCode, 3);
  EXPECT_TRUE(dir.Exists("stand-in.log"));
  // The program stays held: it runs again, and StartAndWait tells its exit code too.
  EXPECT_FALSE(system.LastExitCode());
  ASSERT_EQ(system.StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Ran) << reason;
  EXPECT_EQ(system.LastExitCode(), 3);
  ASSERT_EQ(system.RunQuietly("KVOZEROvu.exe 0x40 1 x.bin F", output, exitCode, reason), LauncherSystem::Start::Ran);
  EXPECT_EQ(output, "Image version=0.04\nRunning version=0.04\nFw 0.04 is running\n");
  EXPECT_EQ(exitCode, 0);
}

TEST(PosixLauncherSystem, RecordIsReplacedWholeAndLeavesNothingElse) {
  TempDir dir, places;
  PosixSystem system({}, dir.path(), PlacesIn(places));
  std::string reason;
  ASSERT_TRUE(system.WriteRecord({"0.03", "2026-12-15T09:00:00Z", "0.9.0"}, reason)) << reason;
  ASSERT_TRUE(system.WriteRecord({"0.04", "2026-12-16T10:00:00Z", "1.0.0"}, reason)) << reason;
  EXPECT_EQ(places.ReadFile("lib/firmware-version"),
            "FirmwareVersion=0.04\nUpdatedAt=2026-12-16T10:00:00Z\nPackageVersion=1.0.0\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(places / "lib"), fs::directory_iterator()), 1);
  EXPECT_EQ(fs::status(places / "lib" / "firmware-version").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(system.RecordPlace(), (places / "lib" / "firmware-version").string());

  // Removed before an update; gone is gone, also a second time.
  ASSERT_TRUE(system.RemoveRecord(reason)) << reason;
  EXPECT_FALSE(fs::exists(places / "lib" / "firmware-version"));
  EXPECT_TRUE(system.RemoveRecord(reason)) << reason;

  places.WriteFile("not-a-folder", "");
  PosixSystem blocked({}, dir.path(), FleetPlaces{{}, {}, places / "not-a-folder" / "firmware-version"});
  EXPECT_FALSE(blocked.WriteRecord({"0.04", "x", "y"}, reason));
  EXPECT_EQ(reason, "\"" + (places / "not-a-folder").string() + "\" is not a folder");
  // A record folder other accounts can write is not the administrators' own: nothing is written.
  fs::create_directory(places / "open");
  fs::permissions(places / "open", fs::perms(0777));
  PosixSystem open({}, dir.path(), FleetPlaces{{}, {}, places / "open" / "firmware-version"});
  EXPECT_FALSE(open.WriteRecord({"0.04", "x", "y"}, reason));
  EXPECT_EQ(reason, "\"" + (places / "open").string() + "\" can be written by other accounts");
  EXPECT_TRUE(fs::is_empty(places / "open"));
}

TEST(PosixLauncherSystem, LogFolderIsMadeWhenMissingAndMustBeAFolder) {
  TempDir places;
  std::string reason;
  PosixSystem system({}, {}, PlacesIn(places));
  const auto folder = system.LogFolder(reason);
  ASSERT_TRUE(folder) << reason;
  EXPECT_EQ(*folder, places / "log");
  EXPECT_TRUE(fs::is_directory(places / "log"));
  EXPECT_TRUE(system.LogFolder(reason));
  fs::permissions(places / "log", fs::perms(0775));
  EXPECT_FALSE(system.LogFolder(reason));
  EXPECT_EQ(reason, "\"" + (places / "log").string() + "\" can be written by other accounts");
  fs::remove(places / "log");
  fs::create_symlink(places.path(), places / "log");
  EXPECT_FALSE(system.LogFolder(reason));
  EXPECT_EQ(reason, "\"" + (places / "log").string() + "\" is not a folder");
}

TEST(PosixLauncherSystem, ProgramThatCannotStartGivesTheSystemsReason) {
  TempDir dir;
  PosixSystem system({}, dir.path());
  std::string reason;
  EXPECT_EQ(system.StartAndWait("KVOZEROvu.exe W", reason), LauncherSystem::Start::Failed);
  EXPECT_EQ(reason, "no program has been written");

  ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes("not a program\n"), true, reason)) << reason;
  EXPECT_EQ(system.StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Failed);
  EXPECT_EQ(reason, "Exec format error");
}

TEST(PosixLauncherSystem, ReadsOnlyRegularFilesAndRemovesNamesNotTargets) {
  TempDir dir;
  dir.WriteFile("LogResult.txt", "FAIL\n");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir / "folder");
  dir.WriteFile("target.txt", "kept");
  fs::create_symlink("target.txt", dir / "link");
  PosixSystem system({}, dir.path());

  EXPECT_EQ(system.ReadSmallFile("LogResult.txt"), "FAIL\n");
  EXPECT_EQ(system.ReadSmallFile("missing.txt"), std::nullopt);
  EXPECT_EQ(system.ReadSmallFile("fifo"), std::nullopt);  // would block if opened for a plain read
  EXPECT_EQ(system.ReadSmallFile("folder"), std::nullopt);
  EXPECT_EQ(system.ReadSmallFile("link"), std::nullopt);

  system.Remove("LogResult.txt");
  system.Remove("missing.txt");
  system.Remove("link");
  EXPECT_FALSE(dir.Exists("LogResult.txt"));
  EXPECT_FALSE(fs::is_symlink(dir / "link"));
  EXPECT_EQ(dir.ReadFile("target.txt"), "kept");
}

// While the launcher holds stop requests, the program it starts gets the signals as a shell would
// give them: nothing blocked, the stop signals and SIGPIPE at their defaults, but a signal the
// launcher was started to ignore (nohup) still ignored.
TEST(PosixLauncherSystem, StartedProgramGetsTheSignalsTheLauncherWasStartedWith) {
  for (const bool nohup : {false, true}) {
    SCOPED_TRACE(nohup ? "started with SIGHUP ignored" : "started with the defaults");
    if (nohup) signal(SIGHUP, SIG_IGN);
    TempDir dir;
    PosixSystem system({}, dir.path());
    std::string reason;
    {
      // As the launcher runs: SIGPIPE ignored, the stop signals held.
      signal(SIGPIPE, SIG_IGN);
      InterruptionGuard hold;
      ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;
      EXPECT_EQ(system.StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Ran) << reason;
    }
    signal(SIGPIPE, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    EXPECT_EQ(dir.ReadFile("seen/signals"), nohup ? "ignored " + std::to_string(SIGHUP) + "\n" : "");
  }
}

// A stop request in the start window, after the launcher's look before the start: the program is
// made but never runs, the run ends as one cancelled before the start (payloads removed), and the
// request is left for the launcher to honour. A signal the launcher was started to ignore (nohup,
// a background job) is no request, although Linux keeps it pending while it is blocked: the
// update runs.
TEST(PosixLauncherRun, StopRequestInTheStartWindowCancelsTheRun) {
  for (const bool nohup : {false, true}) {
    SCOPED_TRACE(nohup ? "SIGHUP, started with it ignored" : "SIGTERM");
    if (nohup) signal(SIGHUP, SIG_IGN);
    TempDir dir;
    dir.WriteFile("notes.txt", "mine");
    dir.WriteFile("stand-in.verdict", "PASS\n");
    TempDir places;
    PosixSystem system(kStandInPackage, dir.path(), PlacesIn(places));
    bool inWindow = false;
    system.OnStartWindow([&](long) {
      inWindow = true;
      raise(nohup ? SIGHUP : SIGTERM);
    });
    FakeClock clock;
    CapturingConsole console;

    EXPECT_EQ(RunPackage(system, clock, console), nohup ? 0 : 1);
    signal(SIGHUP, SIG_DFL);
    EXPECT_TRUE(inWindow);
    EXPECT_EQ(TakeHeldInterruption(), nohup ? 0 : SIGTERM);
    EXPECT_EQ(console.both, nohup ? "Confirmed: the controller runs the new firmware 0.04\n" : "");
    EXPECT_EQ(dir.Exists("stand-in.log"), nohup);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    const std::vector<std::string> expected =
        nohup ? std::vector<std::string>{"notes.txt", "seen", "stand-in.log", "stand-in.verdict"}
              : std::vector<std::string>{"notes.txt", "stand-in.verdict"};
    EXPECT_EQ(left, expected);
  }
}

// A terminal's Ctrl-C reaches the launcher's whole process group, the child that is to become the
// program too. Between fork and exec the child still has the launcher's code: the request must end
// it there, not be taken by the launcher's handler in the child and lost.
TEST(PosixLauncherSystem, CtrlCForTheChildBeforeItRunsTheProgramEndsIt) {
  TempDir dir;
  PosixSystem system({}, dir.path());
  std::string reason;
  ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;
  system.OnStartWindow([](long child) { kill(static_cast<pid_t>(child), SIGINT); });
  {
    InterruptionGuard hold;
    EXPECT_EQ(system.StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Ran) << reason;
  }
  EXPECT_FALSE(dir.Exists("stand-in.log")) << "the program ran: the child swallowed its Ctrl-C";
  EXPECT_EQ(TakeHeldInterruption(), 0);  // this process got none
}

// The whole run on the POSIX layer, the stand-in carried as the flash tool.
TEST(PosixLauncherRun, PayloadsReplaceFilesOfTheirNamesAndAreGoneAfterwardsWhateverTheVerdict) {
  struct Case {
    const char* verdict;  // nullptr: the tool writes none
    int exitCode;
  };
  for (const Case c : {Case{"PASS\n", 0}, Case{"FAIL\n", 1}, Case{nullptr, 1}}) {
    SCOPED_TRACE(c.verdict ? c.verdict : "no verdict");
    TempDir dir;
    dir.WriteFile("notes.txt", "mine");
    dir.WriteFile("PDcheck.ini", "1\r\n1\r\n1");
    dir.WriteFile("LogResult.txt", "PASS\n");
    if (c.verdict) dir.WriteFile("stand-in.verdict", c.verdict);
    TempDir places;
    PosixSystem system(kStandInPackage, dir.path(), PlacesIn(places));
    FakeClock clock;
    CapturingConsole console;

    EXPECT_EQ(RunPackage(system, clock, console), c.exitCode);
    EXPECT_EQ(clock.sleptMs, 1000u);
    EXPECT_EQ(console.both, c.exitCode == 0 ? "Confirmed: the controller runs the new firmware 0.04\n" : "");
    // The run's block in the log, and its record when it was confirmed.
    EXPECT_NE(places.ReadFile("log/pd-update.log").find("\nexit code: " + std::to_string(c.exitCode) + "\n"),
              std::string::npos);
    EXPECT_EQ(places.Exists("lib/firmware-version"), c.exitCode == 0);
    EXPECT_EQ(dir.ReadFile("seen/dummyByte.ini"), "1");
    EXPECT_EQ(dir.ReadFile("seen/PDcheck.ini"), "0\r\n0\r\n0");
    EXPECT_EQ(dir.ReadFile("seen/ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin"), kImage);
    EXPECT_TRUE(dir.ReadFile("seen/KVOZEROvu.exe") == kStandIn);

    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected{"notes.txt", "seen", "stand-in.log"};
    if (c.verdict) expected.push_back("stand-in.verdict");
    EXPECT_EQ(left, expected);
    EXPECT_EQ(dir.ReadFile("notes.txt"), "mine");
  }
}

}  // namespace
}  // namespace pd::launcher
