// The built launchers, run as processes in temporary folders. Each run pauses for its real
// second, so there are few of them.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_places.h"
#include "tests/support/process.h"
#include "tests/support/sim_tool_folder.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

namespace fs = std::filesystem;

// The line a confirmed update of the package's image adds after the tool's text.
const std::string kConfirmed = "Confirmed: the controller runs the new firmware 0.04\n";

// A simulated PC whose controller keeps its flash between the runs of the tool (the default
// bench starts afresh at every run, so a confirmation in a run of its own would find the old
// firmware).
const std::string kKeptBench = "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n";

bool Contains(const std::string& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(),
                     std::boyer_moore_horspool_searcher(needle.begin(), needle.end())) != haystack.end();
}

TEST(LauncherProcess, EachLauncherCarriesItsFlashTool) {
  EXPECT_TRUE(Contains(ReadWhole(PD_LAUNCHER_EXE), ReadWhole(PD_TOOL_EXE)));
  EXPECT_TRUE(Contains(ReadWhole(PD_LAUNCHER_SIM_EXE), ReadWhole(PD_TOOL_SIM_EXE)));
}

// A launcher built like the others but carrying the stand-in tool shows the files exactly as the
// tool finds them.
TEST(LauncherProcess, WritesTheCarriedFilesRunsTheToolAndLeavesOnlyOtherFiles) {
  TempDir dir;
  dir.WriteFile("notes.txt", "mine");
  dir.WriteFile("PDcheck.ini", "1\r\n1\r\n1");
  dir.WriteFile("KVOZEROvu.exe", "an older tool");
  dir.WriteFile("LogResult.txt", "FAIL\n");
  dir.WriteFile("stand-in.verdict", "PASS\n");

  ProcessResult r = LauncherPlaces().Run(PD_LAUNCHER_STAND_IN_EXE, {"--help", "0x41"}, dir.path());
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, "stand-in ran\n" + kConfirmed);
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(dir.ReadFile("stand-in.log"),
            "arg KVOZEROvu.exe\narg 0x40\narg 1\narg ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin\narg W\ncwd " +
                fs::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(dir.ReadFile("seen/dummyByte.ini"), "1");
  EXPECT_EQ(dir.ReadFile("seen/PDcheck.ini"), "0\r\n0\r\n0");
  // (Large files compared without printing them.)
  EXPECT_TRUE(dir.ReadFile("seen/ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin") == ReadWhole(PD_CARRIED_IMAGE));
  EXPECT_TRUE(dir.ReadFile("seen/KVOZEROvu.exe") == ReadWhole(PD_LAUNCHER_STAND_IN));
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"notes.txt", "seen", "stand-in.log", "stand-in.verdict"}));
  EXPECT_EQ(dir.ReadFile("notes.txt"), "mine");
}

#ifndef _WIN32
TEST(LauncherProcess, ReadOnlyFolderGivesAClearErrorAndLeavesNothing) {
  TempDir dir;
  fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                  fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  ProcessResult r;
  if (::geteuid() == 0) {
    // The superuser may write anywhere: run as nobody.
    if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
    LauncherPlaces pc;
    pc.GiveTo(65534);
    r = pc.Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", PD_LAUNCHER_SIM_EXE},
               dir.path());
  } else {
    r = LauncherPlaces().Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
  }
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Cannot write \"dummyByte.ini\": Permission denied\n");
  EXPECT_TRUE(Listing(dir.path()).empty());
}
#endif

// What the launcher's run of a full update that passes shows.
void ExpectPassingUpdate(const ProcessResult& r) {
  EXPECT_EQ(r.ExitCode, 0);
  const std::string marks(28, '\xDB');  // one after every odd-numbered block of 57
  const std::string expected = kLauncherSettingsEcho +
                               "Chip ID: 6D 27 0 0\n"
                               "Start Erase All!\n"
                               "Erase All OK!\n"
                               "Programming:" + marks + "\n"
                               "Verify     :" + marks + "\n"
                               "Programming signature!!\n"
                               "Start Reset!\n"
                               "Complete!!\n"
                               "Used Time= ";
  EXPECT_EQ(r.Out.substr(0, expected.size()), expected);
  EXPECT_TRUE(std::regex_match(r.Out.substr(std::min(expected.size(), r.Out.size())),
                               std::regex("[0-9]+\\.[0-9]{6} s\nConfirmed: the controller runs the new firmware 0\\.04\n")))
      << r.Out;
  EXPECT_EQ(r.Err, "Start Flash\n");
}

// The package's main job: the full update against the simulated controller.
TEST(LauncherProcess, FullUpdateOnTheSimulatedControllerPassesAndLeavesOnlyOtherFiles) {
  TempDir dir;
  dir.WriteFile("notes.txt", "mine");
  dir.WriteFile("PDcheck.ini", "1\r\n1\r\n1");  // would turn CheckPD on if it were used
  dir.WriteFile("KVOZEROvu.exe", "an older tool");
  dir.WriteFile("LogResult.txt", "FAIL\n");
  dir.WriteFile("i2c-sim.ini", kKeptBench);

  ProcessResult r = LauncherPlaces().Run(PD_LAUNCHER_SIM_EXE, {"0x41", "0", "other.bin", "C"}, dir.path());
  ExpectPassingUpdate(r);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "notes.txt", "pd-state.bin"}));
  EXPECT_EQ(dir.ReadFile("notes.txt"), "mine");
}

// The package works from any folder: here one whose name holds a blank, Japanese and Cyrillic,
// which the ANSI code page of a Western European system (Wine's here) cannot hold.
TEST(LauncherProcess, FullUpdateInAFolderNamedInOtherScriptsPassesAndCleansUp) {
  TempDir dir;
  const fs::path folder = dir.path() / fs::path(u8"\u66f4\u65b0 \u0442\u0435\u0441\u0442");  // "更新 тест"
  fs::create_directory(folder);
  std::ofstream(folder / "i2c-sim.ini", std::ios::binary) << kKeptBench;
  ExpectPassingUpdate(LauncherPlaces().Run(PD_LAUNCHER_SIM_EXE, {}, folder));
  EXPECT_EQ(Listing(folder), (std::vector<std::string>{"i2c-sim.ini", "pd-state.bin"}));
}

TEST(LauncherProcess, UpdateThatDoesNotPassGivesExitCode1) {
  struct Case {
    const char* what;
    const char* bench;
    const char* err;
  };
  const Case cases[] = {
      {"flash that does not verify", "[sim]\n[controller I2C1]\n[device I2C1 0x40]\nfault = stuck-bits 0x1000 0x01\n",
       "Start Flash\n"},
      {"no I2C controller", "[sim]\n", "Error: I2C controller not found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    dir.WriteFile("i2c-sim.ini", c.bench);
    dir.WriteFile("LogResult.txt", "PASS\n");  // an earlier run's
    ProcessResult r = LauncherPlaces().Run(PD_LAUNCHER_SIM_EXE, {}, dir.path());
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out.substr(0, kLauncherSettingsEcho.size()), kLauncherSettingsEcho);
    EXPECT_EQ(r.Out.find("Programming signature!!"), std::string::npos);
    EXPECT_EQ(Listing(dir.path()), std::vector<std::string>{"i2c-sim.ini"});
    EXPECT_EQ(r.Err, c.err);
  }
}

#ifndef _WIN32
// An earlier PASS of another account in a folder open to all (the superuser's file in a folder
// with the sticky bit, as /tmp has): the launcher works in a private folder of its own there, so
// that file can neither pass for this run's verdict nor be removed; a failing update says FAIL.
TEST(LauncherProcess, EarlierVerdictOfAnotherAccountIsNeitherTakenNorRemoved) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs a file of another user: run as the superuser";
  if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
  TempDir dir;
  dir.WriteFile("i2c-sim.ini", "[sim]\n[controller I2C1]\n[device I2C1 0x40]\nfault = stuck-bits 0x1000 0x01\n");
  dir.WriteFile("LogResult.txt", "PASS\n");
  fs::permissions(dir.path(), fs::perms::all | fs::perms::sticky_bit);
  LauncherPlaces pc;
  pc.GiveTo(65534);
  const ProcessResult r =
      pc.Run("/usr/bin/setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", PD_LAUNCHER_SIM_EXE}, dir.path());
  fs::permissions(dir.path(), fs::perms::owner_all);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_NE(r.Out.find("Verify fail"), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err, "Start Flash\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"LogResult.txt", "i2c-sim.ini"}));
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\n");
}
#endif

#ifndef _WIN32
// Ctrl-C in the terminal mid-update: the signal goes to the launcher and the tool alike. The tool
// finishes the update (flash mode left, controller reset); the launcher waits for it, removes its
// files, and then ends by the signal.
TEST(LauncherProcess, CtrlCMidUpdateLetsTheUpdateFinishAndCleansUp) {
  TempDir dir;
  // The real-time clock and a slow erase: the signal surely comes while the controller is in
  // flash mode.
  dir.WriteFile("i2c-sim.ini",
                "[sim]\nclock = real\ntranscript = wire.log\n[controller I2C1]\n[device I2C1 0x40]\nerase-ms = 1500\n");
  const LauncherPlaces pc;
  const pid_t pid = pc.Start(PD_LAUNCHER_SIM_EXE, dir.path(), dir / "stdout");
  ASSERT_GE(pid, 0);
  LauncherPlaces::WaitForText(dir / "stdout", "Start Erase All!");
  kill(-pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);

  const std::string shown = dir.ReadFile("stdout");
  EXPECT_NE(shown.find("Start Erase All!\nErase All OK!\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Programming signature!!\nStart Reset!\nComplete!!\nUsed Time="), std::string::npos) << shown;
  const std::string wire = dir.ReadFile("wire.log");
  const std::size_t leave = wire.find(" W FF F8 00 00 ");
  ASSERT_NE(leave, std::string::npos);
  EXPECT_NE(wire.find(" W FF D1 01 ", leave), std::string::npos);
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "stdout", "wire.log"}));
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  // The log block gives the status the launcher ended with, as a shell shows it, and why.
  const std::string log = ReadWhole(pc.Log() / "pd-update/pd-update.log");
  EXPECT_NE(log.find("\nexit code: 130 (a stop request (signal 2) ended the run)\n"), std::string::npos) << log;
}
#endif

}  // namespace
}  // namespace pd::test
