// The built simulated package on a simulated PC (the bench's `pc` folder): the run lock no other
// account can take, block or skip, the record that never outlives a failed update, the files the
// tool reads out of every other account's reach, the user's own recording, the log block on a
// full disk. Every run here works on PC folders of the test's own: nothing touches /var or /run.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/launcher_places.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kImageName = "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin";

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The simulated package run in `cwd`, its per-user PC in `home`'s state folder.
ProcessResult RunSim(const fs::path& cwd, const fs::path& home, const std::vector<std::string>& variables = {}) {
  std::vector<std::string> args{"XDG_STATE_HOME=" + home.string()};
  args.insert(args.end(), variables.begin(), variables.end());
  args.push_back(PD_LAUNCHER_SIM_EXE);
  return RunProcess("/usr/bin/env", args, cwd);
}

std::string Bench(const fs::path& pc, const std::string& more = {}) {
  return "[sim]\nstate = pd-state.bin\npc = " + pc.string() + "\n[controller I2C1]\n[device I2C1 0x40]\n" + more;
}

fs::path RecordOf(const fs::path& pc) { return pc / "var/lib/pd-update/firmware-version"; }
std::string LogOf(const fs::path& pc) { return ReadWhole(pc / "var/log/pd-update/pd-update.log"); }

// A newcomer runs the simulated package in an empty folder: one launcher run is one controller
// (the query, the update and the confirmation meet the same one), the update is confirmed, and
// everything it keeps is below the per-user PC; the folder is as empty as before.
TEST(SimulatedPc, ANewcomersRunInAnEmptyFolderIsConfirmedAndKeepsItsPlacesBelowItsPc) {
  TempDir home, dir;
  const bool machineRecord = fs::exists("/var/lib/pd-update/firmware-version");
  const ProcessResult r = RunProcess("/usr/bin/env", {"-u", "XDG_STATE_HOME", "HOME=" + home.path().string(),
                                                      PD_LAUNCHER_SIM_EXE},
                                     dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(r.Out.ends_with(" s\nConfirmed: the controller runs the new firmware 0.04\n")) << r.Out;
  EXPECT_TRUE(Listing(dir.path()).empty());
  const fs::path pc = home / ".local/state/pd-update-sim/pc";
  EXPECT_TRUE(ReadWhole(RecordOf(pc)).starts_with("FirmwareVersion=0.04\n"));
  EXPECT_TRUE(Has(LogOf(pc), "\nbus: simulated\n"));
  EXPECT_TRUE(Has(LogOf(pc), "\ncontroller before: 0.03\n"));
  // The controller of this run is gone with it; the lock file stays, as a lock file does.
  EXPECT_EQ(Listing(pc / "run/pd-update"), std::vector<std::string>{"lock"});
  EXPECT_EQ(fs::exists("/var/lib/pd-update/firmware-version"), machineRecord);
}

// `pc` relative to the bench file or absolute: two benches that name one folder are one PC.
TEST(SimulatedPc, TwoBenchesNamingOneFolderAreOnePc) {
  TempDir top, home;
  fs::create_directories(top / "a");
  fs::create_directories(top / "b");
  std::ofstream(top / "a" / "i2c-sim.ini") << Bench("../pc");
  std::ofstream(top / "b" / "i2c-sim.ini") << Bench(top / "pc");
  EXPECT_EQ(RunSim(top / "a", home.path()).ExitCode, 0);
  EXPECT_EQ(RunSim(top / "b", home.path()).ExitCode, 0);
  const std::string log = LogOf(top / "pc");
  EXPECT_NE(log.find("=== pd-update run\n", 1), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(home / "pd-update-sim" / "pc"));
}

// Whatever stands in the lock's place that is not this account's own lock file (a link, a
// folder, a FIFO, a file open to others, a folder open to all): the run refuses at once, before a
// payload is written, and never goes on unlocked.
TEST(RunLock, AnythingButTheAccountsOwnLockRefusesTheRunBeforeAPayload) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& lockFolder)> plant;
    std::string reason;  // after the lock folder's path
  };
  const std::vector<Case> cases = {
      {"a link", [](const fs::path& f) { fs::create_symlink("/tmp/elsewhere", f / "lock"); }, "/lock\": a link"},
      {"a folder", [](const fs::path& f) { fs::create_directory(f / "lock"); }, "/lock\": Is a directory"},
      {"a FIFO", [](const fs::path& f) { ::mkfifo((f / "lock").c_str(), 0600); },
       "/lock\" is not a lock file of this account's alone"},
      {"a file others may open", [](const fs::path& f) { std::ofstream(f / "lock"); fs::permissions(f / "lock", fs::perms(0644)); },
       "/lock\" is not a lock file of this account's alone"},
      {"a folder open to all",
       [](const fs::path& f) { fs::permissions(f, fs::perms::all | fs::perms::sticky_bit); },
       "\" can be written by other accounts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, home;
    const fs::path pc = dir / "pc";
    fs::create_directories(pc / "run/pd-update");
    c.plant(pc / "run/pd-update");
    std::ofstream(dir / "i2c-sim.ini") << Bench("pc");
    const ProcessResult r = RunSim(dir.path(), home.path());
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_TRUE(r.Err.starts_with("Cannot take the run lock of this PC: \"" + (pc / "run/pd-update").string()))
        << r.Err;
    EXPECT_TRUE(r.Err.ends_with(c.reason + "\n")) << r.Err;
    EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"i2c-sim.ini", "pc"}));
    EXPECT_FALSE(fs::exists(pc / "var"));
  }
}

// The tool inherits the lock: a launcher killed in the middle of an update leaves the PC locked
// (exit code 75 for the next run) until its tool has finished the update.
TEST(RunLock, AKilledLaunchersToolHoldsThePcUntilItEnds) {
  TempDir first, second, home;
  const fs::path pc = first / "pc";
  first.WriteFile("i2c-sim.ini", "[sim]\nclock = real\npc = pc\n[controller I2C1]\n[device I2C1 0x40]\nerase-ms = 1500\n");
  second.WriteFile("i2c-sim.ini", Bench(pc));
  // The killed launcher's tool becomes this process's child, so that the test can wait for it.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  const LauncherPlaces places;  // the bench names the PC; this is the launcher's start as a shell's job
  const pid_t launcher = places.Start(PD_LAUNCHER_SIM_EXE, first.path(), first / "stdout");
  ASSERT_GT(launcher, 0);
  EXPECT_TRUE(LauncherPlaces::WaitForText(first / "stdout", "Start Erase All!"));
  kill(launcher, SIGKILL);
  int status = 0;
  waitpid(launcher, &status, 0);

  const ProcessResult during = RunSim(second.path(), home.path());
  EXPECT_EQ(during.ExitCode, 75);
  EXPECT_EQ(during.Err, "Another run of the update package is in progress on this PC: try again once it has ended\n");

  // The orphaned tool finishes the update, then lets the PC go.
  pid_t tool;
  while ((tool = waitpid(-1, &status, 0)) < 0 && errno == EINTR) {
  }
  EXPECT_GT(tool, 0);
  EXPECT_TRUE(WIFEXITED(status));
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(Has(ReadWhole(first / "stdout"), "Used Time=")) << ReadWhole(first / "stdout");
  const ProcessResult after = RunSim(second.path(), home.path());
  EXPECT_EQ(after.ExitCode, 0) << after.Out << after.Err;
}

// A record of an earlier confirmed update goes before the next update erases anything: a later
// update that fails leaves none, so that a detection rule offers the update again.
TEST(Record, ALaterFailingUpdateLeavesNoRecord) {
  TempDir dir, home;
  const fs::path pc = dir / "pc";
  dir.WriteFile("i2c-sim.ini", Bench("pc"));
  ASSERT_EQ(RunSim(dir.path(), home.path()).ExitCode, 0);
  ASSERT_TRUE(fs::exists(RecordOf(pc)));

  dir.WriteFile("i2c-sim.ini", Bench("pc", "fault = stuck-bits 0x1000 0x01\n"));
  const ProcessResult r = RunSim(dir.path(), home.path());
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(Has(r.Out, "Verify fail")) << r.Out;
  EXPECT_FALSE(fs::exists(RecordOf(pc)));
  const std::string log = LogOf(pc);
  const std::string block = log.substr(log.rfind("=== pd-update run"));
  EXPECT_TRUE(Has(block, "\nrecord: removed before the update, not written (no confirmed update)\n")) << block;
  // Why, without a console: the update's own text and the explanation of its recording.
  EXPECT_TRUE(Has(block, "\n  Verify     :Verify fail at 4 K 0 Byte,Bin address 4096\n")) << block;
  EXPECT_TRUE(Has(block, "\ndiagnosis: FAIL - the verify found flash address 0x001000 (block 4, byte 0) reading ")) << block;
  EXPECT_TRUE(Has(block, "\n  first differing flash address: 0x001000\n")) << block;
}

// The version before is asked once: a controller in its loader is said at once, not waited for
// through the fifty polls of a restart.
TEST(Record, TheVersionBeforeOfAControllerInItsLoaderIsSaidAtOnce) {
  TempDir dir, home;
  std::string image = ReadWhole(PD_CARRIED_IMAGE);
  image.replace(0x40, 16, std::string(16, '\xFF'));  // no signature: the controller stays in its loader
  dir.WriteFile("loader.bin", image);
  dir.WriteFile("i2c-sim.ini", Bench("pc", "image = loader.bin\n"));
  const ProcessResult r = RunSim(dir.path(), home.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string log = LogOf(dir / "pc");
  EXPECT_TRUE(Has(log, "\ncontroller before: firmware not running (register 1A read 00)\n")) << log;
  EXPECT_TRUE(Has(log, "\n  Fw not running: register 1A read 00\n")) << log;
}

// The user's own recording holds the update alone, so that it replays to PASS on its own.
TEST(Recording, AUsersOwnRecordingReplaysToPass) {
  TempDir dir, home, replay;
  dir.WriteFile("i2c-sim.ini", Bench("pc"));
  const fs::path mine = dir / "mine.rec";
  const ProcessResult r = RunSim(dir.path(), home.path(), {"KVOZEROVU_RECORD=" + mine.string()});
  ASSERT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(ReadWhole(mine).starts_with(std::string("# run: KVOZEROvu.exe 0x40 1 ") + kImageName + " W | "));

  // The folder as the launcher left it for the tool: its settings files and the image.
  replay.WriteFile("dummyByte.ini", "1");
  replay.WriteFile("PDcheck.ini", "0\r\n0\r\n0");
  replay.WriteFile(kImageName, ReadWhole(PD_CARRIED_IMAGE));
  replay.WriteFile("i2c-sim.ini", "[controller I2C1]\n[device I2C1 0x40]\nreplay = " + mine.string() + "\n");
  const ProcessResult again = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", kImageName, "W"}, replay.path());
  EXPECT_EQ(again.ExitCode, 0) << again.Err;
  EXPECT_EQ(ReadWhole(replay / "LogResult.txt"), "PASS\r\n");
}

// Another account that can write the folder the launcher runs in (a user's folder, the launcher
// run by root) swaps the image while the launcher pauses. The tool reads the carried bytes all
// the same: the payloads lie in a folder of the launcher's alone, which the other account can
// neither enter nor change.
TEST(PrivateFolder, AnotherAccountCannotChangeWhatTheToolReads) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run as one account and swap as another";
  TempDir dir, home;
  constexpr uid_t kOther = 65534;
  fs::permissions(dir.path(), fs::perms(0755));
  ASSERT_EQ(::chown(dir.path().c_str(), kOther, kOther), 0);
  dir.WriteFile("i2c-sim.ini", Bench(home / "pc"));
  std::string swapped = ReadWhole(PD_CARRIED_IMAGE);
  swapped.replace(0x4A, 6, std::string("\x00\x63" "0.99", 6));

  // The other account: swaps the image by renaming its own over every name it can reach, as long
  // as the launcher runs, and says whether it ever reached the launcher's files.
  int reached[2];
  ASSERT_EQ(pipe(reached), 0);
  const pid_t other = fork();
  if (other == 0) {
    if (setgid(kOther) != 0 || setuid(kOther) != 0) _exit(2);
    char got = 'n';
    for (int i = 0; i < 600; ++i) {
      std::error_code ec;
      std::vector<fs::path> targets{dir / kImageName};
      for (const auto& entry : fs::directory_iterator(dir.path(), ec))
        if (entry.path().filename().string().starts_with(".pd-update-")) targets.push_back(entry.path() / kImageName);
      for (const fs::path& target : targets) {
        const fs::path mine = target.parent_path() / ".swap";
        std::ofstream(mine, std::ios::binary) << swapped;
        if (fs::exists(mine, ec) && ::rename(mine.c_str(), target.c_str()) == 0 && target.parent_path() != dir.path())
          got = 'y';
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    [[maybe_unused]] ssize_t n = write(reached[1], &got, 1);
    _exit(0);
  }
  close(reached[1]);
  const ProcessResult r = RunSim(dir.path(), home.path());
  kill(other, SIGKILL);
  int status = 0;
  waitpid(other, &status, 0);
  char got = 'n';
  [[maybe_unused]] ssize_t n = read(reached[0], &got, 1);
  close(reached[0]);

  EXPECT_EQ(got, 'n');
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(r.Out.ends_with("Confirmed: the controller runs the new firmware 0.04\n")) << r.Out;
  EXPECT_TRUE(ReadWhole(RecordOf(home / "pc")).starts_with("FirmwareVersion=0.04\n"));
  // The private folder is gone again; what the other account put into the folder is its own.
  for (const std::string& name : Listing(dir.path())) EXPECT_FALSE(name.starts_with(".pd-update-")) << name;
}

// A full log file system: the run's block is kept before its recording, which goes to make room.
TEST(FullDisk, TheLogBlockIsKeptBeforeTheRecording) {
  TempDir dir, home;
  const fs::path pc = dir / "pc";
  fs::create_directories(pc / "var/log/pd-update");
  dir.WriteFile("i2c-sim.ini", Bench("pc"));
  std::vector<std::string> args{"--mount", "--propagation", "private"};
  if (::geteuid() != 0) args.push_back("--map-root-user");
  // A file system of 64 KB for the log folder: a full update's recording is far larger. What it
  // holds is shown before it goes with the namespace.
  args.insert(args.end(), {"/bin/sh", "-c",
                           "mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$0\" || exit 99; \"$@\"; rc=$?; "
                           "echo '--- log folder'; ls \"$0\"; echo '--- log'; cat \"$0/pd-update.log\"; exit $rc",
                           (pc / "var/log/pd-update").string(), "/usr/bin/env",
                           "XDG_STATE_HOME=" + home.path().string(), PD_LAUNCHER_SIM_EXE});
  const ProcessResult r = RunProcess("/usr/bin/unshare", args, dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::size_t listing = r.Out.find("--- log folder\n");
  ASSERT_NE(listing, std::string::npos) << r.Out << r.Err;
  EXPECT_TRUE(Has(r.Out.substr(0, listing), "Confirmed: the controller runs the new firmware 0.04")) << r.Out;
  const std::size_t logAt = r.Out.find("--- log\n", listing);
  EXPECT_EQ(r.Out.substr(listing, logAt - listing), "--- log folder\npd-update.log\n");
  const std::string log = r.Out.substr(logAt + 8);
  EXPECT_TRUE(log.starts_with("=== pd-update run\n")) << log;
  EXPECT_TRUE(Has(log, "\nrecording: removed: the log had no room for this run's block beside it\n")) << log;
  EXPECT_TRUE(Has(log, "\nconfirmation: confirmed\n")) << log;
  EXPECT_FALSE(Has(r.Err, "Cannot write the log")) << r.Err;
}


// The run's block in a log (the last one).
std::string LastBlock(const std::string& log) {
  const std::size_t at = log.rfind("=== pd-update run");
  return at == std::string::npos ? std::string() : log.substr(at);
}

// A folder open to all, root's and sticky (/tmp's mode): another account has made the files the
// run reads first (the image's name, a verdict reading PASS). The run works in a private folder
// all the same: a failing verify is said as one, and a good update is confirmed.
TEST(PrivateFolder, AStickyFolderOpenToAllIsNeverThePayloadsFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to plant files as another account";
  TempDir dir, home;
  constexpr uid_t kOther = 65534;
  fs::permissions(dir.path(), fs::perms(01777));
  const auto plant = [&](const std::string& name, const std::string& bytes) {
    dir.WriteFile(name, bytes);
    ASSERT_EQ(::chown((dir / name).c_str(), kOther, kOther), 0);
    fs::permissions(dir / name, fs::perms(0666));
  };
  plant(kImageName, "the other account's image");
  plant("LogResult.txt", "PASS\r\n");
  dir.WriteFile("i2c-sim.ini", Bench(home / "pc", "fault = stuck-bits 0x1000 0x01\n"));
  const ProcessResult failing = RunSim(dir.path(), home.path());
  EXPECT_EQ(failing.ExitCode, 1) << failing.Out << failing.Err;
  EXPECT_TRUE(Has(failing.Out, "Verify fail")) << failing.Out << failing.Err;
  EXPECT_TRUE(Has(LastBlock(LogOf(home / "pc")), "\nverdict: FAIL\n")) << LogOf(home / "pc");

  dir.WriteFile("i2c-sim.ini", Bench(home / "pc"));
  const ProcessResult good = RunSim(dir.path(), home.path());
  EXPECT_EQ(good.ExitCode, 0) << good.Out << good.Err;
  EXPECT_TRUE(good.Out.ends_with("Confirmed: the controller runs the new firmware 0.04\n")) << good.Out << good.Err;
  // The other account's files are as it left them; nothing of the run's is left.
  EXPECT_EQ(dir.ReadFile(kImageName), "the other account's image");
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");
  EXPECT_EQ(Listing(dir.path()), (std::vector<std::string>{"LogResult.txt", kImageName, "i2c-sim.ini", "pd-state.bin"}));
}

// Started with its standard streams closed (a service manager, a careless script): the run only
// loses their text. The quiet runs read the versions, the update's recording keeps its text, and
// nothing lands in the lock file.
TEST(StandardStreams, ClosedStreamsOnlyLoseTheirText) {
  for (const std::string closed : {"<&- >&- 2>&-", ">&-", "2>&-"}) {
    SCOPED_TRACE(closed);
    TempDir dir, home;
    const ProcessResult r = RunProcess(
        "/bin/sh", {"-c", "exec \"$@\" " + closed, "sh", "/usr/bin/env", "XDG_STATE_HOME=" + home.path().string(),
                    PD_LAUNCHER_SIM_EXE},
        dir.path());
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    const fs::path pc = home / "pd-update-sim/pc";
    EXPECT_TRUE(ReadWhole(RecordOf(pc)).starts_with("FirmwareVersion=0.04\n"));
    const std::string block = LastBlock(LogOf(pc));
    EXPECT_TRUE(Has(block, "\ncontroller before: 0.03\n")) << block;
    EXPECT_TRUE(Has(block, "\nconfirmation: confirmed\n")) << block;
    EXPECT_TRUE(Has(block, "\n  Complete!!\n")) << block;
    EXPECT_EQ(fs::file_size(pc / "run/pd-update/lock"), 0u);
    EXPECT_TRUE(Listing(dir.path()).empty());
  }
}

// The simulated PC's places never lead to the machine's: a `pc` that is the root of the file
// system, a link on the way, a PC folder of another account's. Run in a mount namespace of the
// test's own, whose /var and /run are empty file systems: whatever the run makes there shows, and
// the machine's own places are never at risk.
TEST(SimulatedPc, ThePlacesNeverLeadToTheMachinesOwn) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir& dir)> pc;  // the bench's pc, made ready
    std::string err;                                     // the start of the launcher's refusal
  };
  const std::vector<Case> cases = {
      {"pc = ../../..",
       [](const TempDir& dir) {
         std::string up;
         for (const auto& level : dir.path().relative_path()) up += (void(level), "../");
         return up;
       },
       "Cannot take the run lock of this PC: \"/\" is the root of the file system or holds the machine's own places"},
      {"a linked pc/var",
       [](const TempDir& dir) {
         fs::create_directories(dir / "pc");
         fs::create_directory_symlink("/var", dir / "pc/var");
         return std::string("pc");
       },
       "Cannot remove the record in \"PC/var/lib/pd-update/firmware-version\" before the update: \"PC/var\" is a link"},
      {"a linked pc/run",
       [](const TempDir& dir) {
         fs::create_directories(dir / "pc");
         fs::create_directory_symlink("/run", dir / "pc/run");
         return std::string("pc");
       },
       "Cannot take the run lock of this PC: \"PC/run\" is a link"},
      {"a linked pc/var/lib/pd-update",
       [](const TempDir& dir) {
         fs::create_directories(dir / "pc/var/lib");
         fs::create_directory_symlink("/var/lib/pd-update", dir / "pc/var/lib/pd-update");
         return std::string("pc");
       },
       "Cannot remove the record in \"PC/var/lib/pd-update/firmware-version\" before the update: "
       "\"PC/var/lib/pd-update\" is a link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, home;
    const std::string pc = c.pc(dir);
    dir.WriteFile("i2c-sim.ini", Bench(pc));
    std::vector<std::string> args{"--mount", "--propagation", "private"};
    if (::geteuid() != 0) args.push_back("--map-root-user");
    args.insert(args.end(), {"/bin/sh", "-c",
                             "mount -t tmpfs -o mode=0755 tmpfs /var && mount -t tmpfs -o mode=0755 tmpfs /run || "
                             "exit 99; mkdir /var/lib; \"$@\"; rc=$?; echo '--- made'; find /var /run -mindepth 1 "
                             "! -path /var/lib; exit $rc",
                             "sh", "/usr/bin/env", "XDG_STATE_HOME=" + home.path().string(), PD_LAUNCHER_SIM_EXE});
    const ProcessResult r = RunProcess("/usr/bin/unshare", args, dir.path());
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    std::string err = c.err;
    for (std::size_t at; (at = err.find("PC/")) != std::string::npos;) err.replace(at, 2, (dir / "pc").string());
    EXPECT_TRUE(r.Err.starts_with(err)) << r.Err;
    EXPECT_FALSE(Has(r.Out, "Start Erase All!")) << r.Out;
    const std::size_t made = r.Out.find("--- made\n");
    ASSERT_NE(made, std::string::npos) << r.Out;
    EXPECT_EQ(r.Out.substr(made), "--- made\n");
  }
}

// The PC's folders must be the launcher's account's own, closed to others, at every level: no
// other account can rename them during a run (two updates at once on one PC) or plant a record
// beside a failed update.
TEST(SimulatedPc, AFolderOfAnotherAccountOrOpenToOthersIsRefusedAtEveryLevel) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give folders to another account";
  constexpr uid_t kOther = 65534;
  struct Case {
    const char* what;
    std::string folder;  // below the PC's folder ("" for the folder itself)
    bool otherAccount;   // else: open to all
    std::string err;
  };
  const std::vector<Case> cases = {
      {"the PC's folder another account's", "", true, "Cannot take the run lock of this PC: \"PC\" belongs to another account (user id 65534)"},
      {"run/ another account's", "run", true, "Cannot take the run lock of this PC: \"PC/run\" belongs to another account (user id 65534)"},
      {"the record's folder open to all", "var/lib/pd-update", false,
       "Cannot remove the record in \"PC/var/lib/pd-update/firmware-version\" before the update: "
       "\"PC/var/lib/pd-update\" can be written by other accounts"},
      {"var/ another account's", "var", true,
       "Cannot remove the record in \"PC/var/lib/pd-update/firmware-version\" before the update: "
       "\"PC/var\" belongs to another account (user id 65534)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir, home;
    const fs::path pc = dir / "pc";
    fs::create_directories(pc / c.folder);
    if (c.otherAccount) {
      ASSERT_EQ(::chown((pc / c.folder).c_str(), kOther, kOther), 0);
    } else {
      fs::permissions(pc / c.folder, fs::perms(0777));
    }
    dir.WriteFile("i2c-sim.ini", Bench("pc"));
    const ProcessResult r = RunSim(dir.path(), home.path());
    EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
    std::string err = c.err;
    for (std::size_t at; (at = err.find("\"PC")) != std::string::npos;) err.replace(at + 1, 2, pc.string());
    EXPECT_TRUE(r.Err.starts_with(err)) << r.Err;
    EXPECT_FALSE(Has(r.Out, "Start Erase All!")) << r.Out;
  }
}

// A record's folder that is a link: the removal before the update follows no link, so the
// record the link leads to stays, and the update does not start.
TEST(Record, NoRemovalFollowsALinkAtTheRecordsFolder) {
  TempDir dir, home, elsewhere;
  elsewhere.WriteFile("firmware-version", "FirmwareVersion=0.03\n");
  fs::create_directories(dir / "pc/var/lib");
  fs::create_directory_symlink(elsewhere.path(), dir / "pc/var/lib/pd-update");
  dir.WriteFile("i2c-sim.ini", Bench("pc"));
  const ProcessResult r = RunSim(dir.path(), home.path());
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "Cannot remove the record in \"" + (dir / "pc/var/lib/pd-update/firmware-version").string() +
                       "\" before the update: \"" + (dir / "pc/var/lib/pd-update").string() + "\" is a link\n");
  EXPECT_EQ(elsewhere.ReadFile("firmware-version"), "FirmwareVersion=0.03\n");
  EXPECT_TRUE(Has(LastBlock(LogOf(dir / "pc")), "\nrecord: left as it was: cannot be removed: \"")) << LogOf(dir / "pc");
}

// A log that cannot be written for another reason than room (a FIFO in its place): the run's
// recording stays, and the message names it.
TEST(FullDisk, ALogThatFailsForAnotherReasonKeepsTheRecording) {
  TempDir dir, home;
  const fs::path logs = dir / "pc/var/log/pd-update";
  fs::create_directories(logs);
  ASSERT_EQ(::mkfifo((logs / "pd-update.log").c_str(), 0600), 0);
  dir.WriteFile("i2c-sim.ini", Bench("pc"));
  const ProcessResult r = RunSim(dir.path(), home.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  std::vector<std::string> recordings;
  for (const std::string& name : Listing(logs))
    if (name.ends_with(".rec")) recordings.push_back(name);
  ASSERT_EQ(recordings.size(), 1u) << r.Err;
  EXPECT_TRUE(r.Err.ends_with("\nCannot write the log \"" + (logs / "pd-update.log").string() +
                       "\": not a regular file; this run's recording stays in \"" + (logs / recordings[0]).string() +
                       "\"\n"))
      << r.Err;
}

// A full log disk cuts the update's recording short: the diagnosis says so and takes the
// verdict from the tool, instead of reading a half-programmed flash into the cut.
TEST(FullDisk, TheDiagnosisOfACutRecordingTakesTheToolsVerdict) {
  TempDir dir, home;
  const fs::path pc = dir / "pc";
  fs::create_directories(pc / "var/log/pd-update");
  dir.WriteFile("i2c-sim.ini", Bench("pc", "fault = stuck-bits 0xC000 0x04\n"));
  std::vector<std::string> args{"--mount", "--propagation", "private"};
  if (::geteuid() != 0) args.push_back("--map-root-user");
  args.insert(args.end(), {"/bin/sh", "-c",
                           "mount -t tmpfs -o size=64k,mode=0755 tmpfs \"$0\" || exit 99; \"$@\"; rc=$?; "
                           "echo '--- log'; cat \"$0/pd-update.log\"; exit $rc",
                           (pc / "var/log/pd-update").string(), "/usr/bin/env",
                           "XDG_STATE_HOME=" + home.path().string(), PD_LAUNCHER_SIM_EXE});
  const ProcessResult r = RunProcess("/usr/bin/unshare", args, dir.path());
  EXPECT_EQ(r.ExitCode, 1) << r.Out << r.Err;
  const std::size_t at = r.Out.find("--- log\n");
  ASSERT_NE(at, std::string::npos) << r.Out << r.Err;
  const std::string log = r.Out.substr(at + 8);
  EXPECT_TRUE(Has(log, "\nverdict: FAIL\n")) << log;
  EXPECT_TRUE(Has(log, "\ndiagnosis: FAIL (the tool's verdict) - the update's recording was cut off before the "
                       "update ended, so it cannot explain the run\n"))
      << log;
  EXPECT_TRUE(Has(log, "\nrecording: removed: the log had no room for this run's block beside it\n")) << log;
}

// KVOZEROVU_RECORD, set by whoever starts the package: a line break in it adds no fact to the log
// block, and a link planted under its name is not written through.
TEST(Recording, TheUsersRecordingNameCanNeitherAddFactsNorFollowALink) {
  {
    TempDir dir, home;
    dir.WriteFile("i2c-sim.ini", Bench("pc", "fault = stuck-bits 0x1000 0x01\n"));
    const ProcessResult r =
        RunSim(dir.path(), home.path(), {"KVOZEROVU_RECORD=mine.rec\nconfirmation: confirmed\nrecord: written"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_TRUE(r.Err.ends_with("KVOZEROVU_RECORD is refused: its value holds a control character\n")) << r.Err;
    const std::string block = LastBlock(LogOf(dir / "pc"));
    EXPECT_FALSE(Has(block, "\nconfirmation: confirmed\n")) << block;
    EXPECT_TRUE(Has(block, "\nconfirmation: not made\n")) << block;
    EXPECT_FALSE(Has(block, "\nrecord: written\n")) << block;
    // The update is recorded as without the name, beside the log.
    EXPECT_TRUE(Has(block, "\nrecording: " + (dir / "pc/var/log/pd-update/pd-update-").string())) << block;
    EXPECT_TRUE(Listing(dir.path()) == (std::vector<std::string>{"i2c-sim.ini", "pc", "pd-state.bin"}));
  }
  {
    TempDir dir, home, secret;
    secret.WriteFile("only-root", "kept\n");
    fs::permissions(secret / "only-root", fs::perms(0600));
    fs::create_symlink(secret / "only-root", dir / "mine.rec");
    dir.WriteFile("i2c-sim.ini", Bench("pc"));
    const ProcessResult r = RunSim(dir.path(), home.path(), {"KVOZEROVU_RECORD=mine.rec"});
    EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
    EXPECT_EQ(secret.ReadFile("only-root"), "kept\n");
    EXPECT_TRUE(Has(r.Err, "Error: cannot write the recording file \"" + (dir / "mine.rec").string() +
                               "\" that KVOZEROVU_RECORD names: a link; the run was not recorded\n"))
        << r.Err;
  }
}

// A release for some models, on a simulated PC of another: refused before anything is written or
// sent (the bench's transcript stays unwritten), with the "not for this PC" code, one line naming
// the model, and "not applicable" in the log block and in the PC's own system log. The same
// package on a PC of a listed model updates as always.
TEST(SimulatedPc, APcOfAnotherModelIsRefusedBeforeAnyTransfer) {
  TempDir dir, home;
  const std::string bench = "[sim]\nstate = pd-state.bin\npc = pc\ntranscript = wire.txt\n";
  dir.WriteFile("i2c-sim.ini", bench + "model = ZOVA Book 12\nsku = ZB12-01\n[controller I2C1]\n[device I2C1 0x40]\n");
  ProcessResult r = RunProcess("/usr/bin/env", {"XDG_STATE_HOME=" + home.path().string(), PD_LAUNCHER_SIM_MODELS_EXE},
                               dir.path());
  EXPECT_EQ(r.ExitCode, 2) << r.Out << r.Err;
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Not for this PC: this package serves product names ZOVA Book 14, ZOVA Book 16; SKUs ZB14-01, "
                   "and this PC is \"ZOVA Book 12\" (SKU \"ZB12-01\")\n");
  EXPECT_FALSE(dir.Exists("wire.txt"));
  EXPECT_FALSE(dir.Exists("pd-state.bin"));
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    EXPECT_TRUE(entry.path().filename() == "i2c-sim.ini" || entry.path().filename() == "pc") << entry.path();
  }
  EXPECT_FALSE(fs::exists(RecordOf(dir / "pc")));
  std::string log = LogOf(dir / "pc");
  EXPECT_TRUE(Has(log, "\nmodel: \"ZOVA Book 12\" (SKU \"ZB12-01\")\nrelease serves: product names ZOVA Book 14, "
                       "ZOVA Book 16; SKUs ZB14-01\n")) << log;
  EXPECT_TRUE(Has(log, "\noutcome: not applicable\nexit code: 2\n")) << log;
  std::string syslog = ReadWhole(dir / "pc/var/log/syslog");
  EXPECT_TRUE(Has(syslog, " pd-update: info: pd-update not applicable: exit code: 2; package version: ")) << syslog;
  EXPECT_EQ(std::count(syslog.begin(), syslog.end(), '\n'), 1) << syslog;

  dir.WriteFile("i2c-sim.ini", bench + "model = zova book 16\n[controller I2C1]\n[device I2C1 0x40]\n");
  r = RunProcess("/usr/bin/env", {"XDG_STATE_HOME=" + home.path().string(), PD_LAUNCHER_SIM_MODELS_EXE}, dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  EXPECT_TRUE(r.Out.ends_with("Confirmed: the controller runs the new firmware 0.04\n")) << r.Out;
  EXPECT_TRUE(dir.Exists("wire.txt"));
  syslog = ReadWhole(dir / "pc/var/log/syslog");
  EXPECT_TRUE(Has(syslog, " pd-update: notice: pd-update confirmed: exit code: 0; package version: ")) << syslog;
  EXPECT_TRUE(Has(syslog, "; model: \"zova book 16\" (no SKU); image version: 0.04; controller before: ")) << syslog;
  EXPECT_TRUE(Has(syslog, "; log: " + (dir / "pc/var/log/pd-update/pd-update.log").string() + "; recording: " +
                              (dir / "pc/var/log/pd-update/pd-update-")
                                  .string())) << syslog;
}

// The launcher of the PC's own places says each run in one syslog line of the ident "pd-update":
// read here from a /dev/log of the test's own, in a mount namespace where /dev is a copy with that
// socket and nothing else of the machine's log is reached.
TEST(SystemLogProcess, ARunOfThePcsOwnPlacesSaysItsOutcomeInOneSyslogLine) {
  LauncherPlaces places;
  TempDir dir, dev;
  dir.WriteFile("stand-in.verdict", "PASS\n");
  const fs::path line = dev.path().parent_path() / (dev.path().filename().string() + ".syslog");
  const std::string script =
      "d=\"$1\"; out=\"$2\"; shift 2; "
      "for n in null zero random urandom tty; do : > \"$d/$n\" && mount --bind /dev/$n \"$d/$n\" || exit 97; done; "
      "mount --rbind \"$d\" /dev || exit 98; "
      "/usr/bin/python3 -c 'import socket, sys\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM); s.bind(\"/dev/log\"); s.settimeout(30)\n"
      "open(sys.argv[1], \"wb\").write(s.recv(65536))' \"$out\" & listener=$!; "
      "while [ ! -S /dev/log ]; do :; done; \"$@\"; rc=$?; wait $listener; exit $rc";
  const ProcessResult r = places.Run("/bin/sh", {"-c", script, "sh", dev.path().string(), line.string(),
                                                 PD_LAUNCHER_STAND_IN_EXE},
                                     dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Out << r.Err;
  const std::string got = ReadWhole(line);
  fs::remove(line);
  // LOG_USER | LOG_NOTICE, then the time stamp, the ident and the process id.
  EXPECT_TRUE(got.starts_with("<13>")) << got;
  EXPECT_TRUE(Has(got, " pd-update[")) << got;
  EXPECT_TRUE(Has(got, "]: pd-update confirmed: exit code: 0; package version: ")) << got;
  EXPECT_TRUE(Has(got, "; verdict: PASS; log: /var/log/pd-update/pd-update.log; recording: "
                       "/var/log/pd-update/pd-update-")) << got;
  EXPECT_EQ(got.find('\n'), std::string::npos) << got;
}

}  // namespace
}  // namespace pd::test
