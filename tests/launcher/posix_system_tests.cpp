// The launcher's POSIX layer on a real folder, with a stand-in for the flash tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "flashtool/os/console.h"
#include "launcher/posix/system.h"
#include "launcher/run.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_clock.h"
#include "tests/support/temp_dir.h"

namespace pd::launcher {
namespace {

using pd::test::FakeClock;
using pd::test::ReadWhole;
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
  ASSERT_TRUE(system.StartAndWait("KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W", reason)) << reason;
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

  ASSERT_TRUE(system.StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason)) << reason;
  EXPECT_EQ(dir.ReadFile("stand-in.log").substr(0, 18), "arg KVOZEROvu.exe\n");
  EXPECT_EQ(dir.ReadFile("KVOZEROvu.exe"), impostor);
}

TEST(PosixLauncherSystem, ProgramThatCannotStartGivesTheSystemsReason) {
  TempDir dir;
  PosixSystem system({}, dir.path());
  std::string reason;
  EXPECT_FALSE(system.StartAndWait("KVOZEROvu.exe W", reason));
  EXPECT_EQ(reason, "no program has been written");

  ASSERT_TRUE(system.WritePayload("KVOZEROvu.exe", Bytes("not a program\n"), true, reason)) << reason;
  EXPECT_FALSE(system.StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason));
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

// The whole run on the POSIX layer, the stand-in carried as the flash tool.
TEST(PosixLauncherRun, PayloadsReplaceFilesOfTheirNamesAndAreGoneAfterwardsWhateverTheVerdict) {
  const std::string dummy = "1", pdcheck = "0\r\n0\r\n0", image = "the image";
  const LinkedPayload directory[] = {
      Linked("INIFILE1", "INIFILE", dummy),
      Linked("INIFILE2", "INIFILE", pdcheck),
      Linked("BINARYFILE1", "BINARYFILE", image),
      Linked("EXEFILE1", "EXEFILE", kStandIn),
  };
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
    PosixSystem system(directory, dir.path());
    FakeClock clock;
    CapturingConsole console;

    EXPECT_EQ(RunPackage(system, clock, console), c.exitCode);
    EXPECT_EQ(clock.sleptMs, 1000u);
    EXPECT_EQ(console.both, "");
    EXPECT_EQ(dir.ReadFile("seen/dummyByte.ini"), "1");
    EXPECT_EQ(dir.ReadFile("seen/PDcheck.ini"), "0\r\n0\r\n0");
    EXPECT_EQ(dir.ReadFile("seen/ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin"), "the image");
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
