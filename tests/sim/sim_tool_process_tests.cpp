// The simulated-bus flash tool as a process: its bench from i2c-sim.ini or the default bench.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "sim/bench.h"
#include "tests/support/sim_tool_folder.h"

namespace pd::test {
namespace {

// The prompt "> " has no newline of its own, so a reply starts on the prompt's line and a command
// that prints nothing leaves two prompts side by side, as in "> >  6d 27 0 0".
const std::string kShellGreeting = "  Type 'help' for a list of commands\n";

TEST(SimToolProcess, WithoutBenchFileTheDefaultBench) {
  SimToolFolder f;
  const ProcessResult list = f.Run({"-list"});
  EXPECT_EQ(list.ExitCode, 0);
  // Names are right-aligned under the 14 characters of the heading: I2C1 gets ten spaces,
  // LongerName7 in the next test three.
  EXPECT_EQ(list.Out, kLauncherSettingsEcho + "  FriendlyName DeviceId\n          I2C1 SIM\\I2C1\n");
  // The controller at 0x40 runs the built-in image of version 0.03 and holds the redriver
  // parameters 11 .. 66.
  const ProcessResult shell = f.Shell("writeread { b6 } 2\nwriteread { a0 } 6\nwriteread { ff c0 } 4\ninfo\nq\n");
  EXPECT_EQ(shell.ExitCode, 0);
  EXPECT_EQ(shell.Err, "");
  // Each byte read is printed as a space and hexadecimal without a leading zero, so version bytes
  // 00 03 show as " 0 3" after the prompt. The last "> " is the prompt that took the q.
  EXPECT_EQ(shell.Out, kLauncherSettingsEcho + kShellGreeting +
                           ">  0 3\n"
                           ">  11 22 33 44 55 66\n"
                           ">  6d 27 0 0\n"
                           ">        DeviceId: SIM\\I2C1\n"
                           "  Slave address: 0x40\n"
                           "      Bus Speed: FastMode (400kHz)\n"
                           "> ");
  EXPECT_FALSE(f.dir.Exists("wire.log"));
}

TEST(SimToolProcess, BenchWithTwoControllersListsBoth) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini",
                  "[controller I2C1]\n"
                  "[controller LongerName7]\n"
                  "id = ACPI\\INT33C3\\1\n"
                  "[device LongerName7 0x40]\n");
  const ProcessResult list = f.Run({"-l"});
  EXPECT_EQ(list.ExitCode, 0);
  EXPECT_EQ(list.Out, kLauncherSettingsEcho + "  FriendlyName DeviceId\n          I2C1 SIM\\I2C1\n   LongerName7 ACPI\\INT33C3\\1\n");
  // No device on I2C1: the address is not acknowledged; the second controller has one.
  EXPECT_EQ(f.Shell("write { b6 }\nq\n").Out, kLauncherSettingsEcho + kShellGreeting + "> Slave address was not acknowledged\n> ");
  // The second argument chooses the controller by its friendly name. These six arguments lead to
  // the shell, whereas the three ending in V only check the version.
  const ProcessResult named = f.Run({"0x40", "LongerName7", "a", "b", "c", "d"}, "writeread { b6 } 2\nq\n");
  EXPECT_EQ(named.Out, kLauncherSettingsEcho + kShellGreeting + ">  0 3\n> ");
  // A bench with no controller section: a system without I2C controllers.
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nclock = virtual\n");
  EXPECT_EQ(f.Run({"-list"}).Out, kLauncherSettingsEcho + "There are no I2C controllers on this system.\n");
}

TEST(SimToolProcess, AddressHeldByAnotherProgramGivesTheInUseError) {
  SimToolFolder f;
  // The in-use line alone makes the address count as held, with no second process needed, even
  // though a device is configured there.
  f.dir.WriteFile("i2c-sim.ini", "[controller I2C1]\nin-use = 0x40\n[device I2C1 0x40]\n");
  const ProcessResult r = f.Run({"0x40", "1", "V"});
  EXPECT_EQ(r.ExitCode, 1);
  // The heading is printed before the device is opened, so it appears even though no version line
  // can follow.
  EXPECT_EQ(r.Out, kLauncherSettingsEcho + "Check Fw version\n");
  EXPECT_EQ(r.Err, "Error: Slave address 0x40 on bus SIM\\I2C1 is in use. Please ensure that no other applications are using I2C.\n");
}

// A device one process has open is in use to every other process on the same bench (its folder),
// also under another name of the folder, until it is closed again.
TEST(SimToolProcess, DeviceOpenInAnotherProcessOfTheSameBenchIsInUse) {
  SimToolFolder f;
  {
    // This spells the folder with an extra "/./", so the child process finds the device held only
    // if both spellings lead to the same bench.
    const auto bench = sim::LoadBench(WorkingFolder(f.dir.path() / "." / ""));
    I2cConnectionSettings settings;
    settings.SlaveAddress = 0x40;
    const auto held = bench->Bus().FromId("SIM\\I2C1", settings);
    // A null device would mean this process holds nothing, and the child's run below would then
    // prove nothing.
    ASSERT_NE(held, nullptr);
    const ProcessResult r = f.Run({"0x40", "1", "V"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Error: Slave address 0x40 on bus SIM\\I2C1 is in use. Please ensure that no other applications are using I2C.\n");
    // Another bench (folder) is another bus.
    SimToolFolder other;
    EXPECT_EQ(other.Run({"0x40", "1", "V"}).ExitCode, 0);
  }
  // Leaving the block destroyed the held device first and then its bench, in reverse order of
  // declaration, so the address is free again.
  const ProcessResult after = f.Run({"0x40", "1", "V"});
  EXPECT_EQ(after.ExitCode, 0);
  EXPECT_EQ(after.Out, kLauncherSettingsEcho + "Check Fw version\nFw version=0003\n");
}

TEST(SimToolProcess, MalformedBenchFileEndsTheRunWithTheProblem) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nclock = virtual\n\n[device I2C1 0x40]\nerase-ms = slow\n");
  const ProcessResult r = f.Run({"-list"});
  EXPECT_EQ(r.ExitCode, 1);
  // Not even the settings echo that opens the other runs appears: the bench is loaded before
  // anything is printed.
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: i2c-sim.ini, line 5: erase-ms must be a number (decimal, or hexadecimal with 0x), not \"slow\"\n");
}

TEST(SimToolProcess, TranscriptIsAppendedInItsForm) {
  SimToolFolder f;
  // Fault positions count transfers from 1, so the third and fourth commands below are hit. A
  // missing acknowledge is reported and the shell goes on; the throw ends the process with exit
  // code 1, which is why no q is needed.
  f.dir.WriteFile("i2c-sim.ini",
                  "[sim]\n"
                  "transcript = wire.log\n"
                  "[controller I2C1]\n"
                  "[device I2C1 0x40]\n"
                  "fault = nack at 3\n"
                  "fault = throw at 4\n");
  const ProcessResult r = f.Shell("write { fe 5a a5 }\nwriteread { ff c0 } 4\nread 2\nwrite { b6 }\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, kLauncherSettingsEcho + kShellGreeting + "> >  6d 27 0 0\n> Slave address was not acknowledged\n> ");
  EXPECT_EQ(r.Err, "Error: The request could not be performed because of an I/O device error.\n");
  // Times are the start of each transfer in whole microseconds at 400 kHz, 2.5 us a bit. The first
  // write takes 4 bytes of 9 bits with the address, plus start and stop: 38 bits, 95 us. The
  // write-read takes 75 bits, 187.5 us, so the next begins at 282.5, shown as 282. Its count of 6
  // is 2 bytes written plus 4 read.
  const std::string run =
      "t=0 W FE 5A A5  => FullTransfer 3\n"
      "t=95 WR FF C0 / 4  => FullTransfer 6 : 6D 27 00 00\n"
      "t=282 R / 2  => SlaveAddressNotAcknowledged 0 :\n"
      "t=310 W B6  => throw 0x8007045D The request could not be performed because of an I/O device error.\n";
  EXPECT_EQ(f.dir.ReadFile("wire.log"), run);
  // The second run adds to the file instead of replacing it, and its virtual time starts at 0
  // again.
  f.Shell("write { fe 5a a5 }\n");
  EXPECT_EQ(f.dir.ReadFile("wire.log"), run + "t=0 W FE 5A A5  => FullTransfer 3\n");
}

TEST(SimToolProcess, StateFileCarriesTheControllerIntoTheNextRun) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n");
  f.Shell("write { a0 01 02 03 04 05 06 }\nq\n");
  EXPECT_TRUE(f.dir.Exists("pd-state.bin"));
  // A fresh controller would answer 11 22 33 44 55 66, so 1 to 6 can only come from the state
  // file. The first run started without that file, which is no error.
  EXPECT_EQ(f.Shell("writeread { a0 } 6\nq\n").Out, kLauncherSettingsEcho + kShellGreeting + ">  1 2 3 4 5 6\n> ");
}

// The run's work is done, but its state is lost: that is an error, not a quiet success.
TEST(SimToolProcess, StateFileThatCannotBeWrittenFailsTheRun) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nstate = missing/pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n");
  const ProcessResult r = f.Run({"0x40", "1", "V"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out.rfind(kLauncherSettingsEcho + "Check Fw version\n", 0), 0u) << r.Out;
  EXPECT_EQ(r.Err, "Error: missing/pd-state.bin: cannot be written; the state of this run is lost\n");
}

#ifndef _WIN32
// Run by root in another account's folder, the tool takes nothing of that account's as its own:
// not its bench, not a state file of its making, not a link it put at the transcript's name.
// Whatever the names lead to stays as it was.
TEST(SimToolProcess, RunByRootAnotherAccountsBenchFilesAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  constexpr uid_t kOther = 65534;
  TempDir elsewhere;
  elsewhere.WriteFile("only-root", "kept\n");
  ::chmod((elsewhere / "only-root").c_str(), 0600);
  struct Case {
    const char* what;
    std::string bench;
    std::function<void(const TempDir& dir)> plant;  // as the other account would
    std::string err;
  };
  const auto give = [](const std::filesystem::path& p) { ASSERT_EQ(::lchown(p.c_str(), kOther, kOther), 0); };
  const std::vector<Case> cases = {
      {"its bench", "[sim]\ntranscript = " + (elsewhere / "only-root").string() + "\n[controller I2C1]\n[device I2C1 0x40]\n",
       [&](const TempDir& dir) { give(dir / "i2c-sim.ini"); },
       "Error: i2c-sim.ini: cannot be read (another account's file (user id 65534))\n"},
      {"its state file", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n",
       [&](const TempDir& dir) {
         dir.WriteFile("pd-state.bin", "PDSIM-BENCH-STATE-1\n");
         give(dir / "pd-state.bin");
       },
       "Error: pd-state.bin: cannot be read (another account's file (user id 65534)); delete the file to start from "
       "the bench as i2c-sim.ini describes it\n"},
      {"a link at the state file's name", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n",
       [&](const TempDir& dir) {
         std::filesystem::create_symlink(elsewhere / "only-root", dir / "pd-state.bin");
         give(dir / "pd-state.bin");
       },
       "Error: pd-state.bin: cannot be read (a link another account could have put there); delete the file to start "
       "from the bench as i2c-sim.ini describes it\n"},
      {"a link at the transcript's name", "[sim]\ntranscript = wire.log\n[controller I2C1]\n[device I2C1 0x40]\n",
       [&](const TempDir& dir) {
         std::filesystem::create_symlink(elsewhere / "only-root", dir / "wire.log");
         give(dir / "wire.log");
       },
       "Error: i2c-sim.ini: cannot open the transcript file \"wire.log\": a link another account could have put "
       "there\n"},
      {"a FIFO at the transcript's name, which would hold the opening up",
       "[sim]\ntranscript = wire.log\n[controller I2C1]\n[device I2C1 0x40]\n",
       [&](const TempDir& dir) {
         ASSERT_EQ(::mkfifo((dir / "wire.log").c_str(), 0666), 0);
         give(dir / "wire.log");
       },
       "Error: i2c-sim.ini: cannot open the transcript file \"wire.log\": another account's file (user id 65534)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimToolFolder f;
    ASSERT_EQ(::chown(f.dir.path().c_str(), kOther, kOther), 0);
    ::chmod(f.dir.path().c_str(), 0755);
    f.dir.WriteFile("i2c-sim.ini", c.bench);
    c.plant(f.dir);
    const ProcessResult r = f.Run({"0x40", "1", "V"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, c.err);
    EXPECT_EQ(elsewhere.ReadFile("only-root"), "kept\n");
  }
}

// The "in use" claim on a simulated device is no name another account can take first: an account
// that binds every name a claim of this bench could have in the abstract socket namespace, as
// such a claim once was, blocks nothing.
TEST(SimToolProcess, AnotherAccountCannotTakeTheInUseClaimFirst) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to hold a name as another account";
  SimToolFolder f;
  struct stat bench {};
  ASSERT_EQ(::stat(f.dir.path().c_str(), &bench), 0);
  // The name the bench's folder and the device make (FNV-1a of "<device>:<inode>\n<what>").
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : std::to_string(bench.st_dev) + ":" + std::to_string(bench.st_ino) + "\ni2c-sim SIM\\I2C1 0x40") {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  char name[64];
  std::snprintf(name, sizeof name, "pd-lock-%016llx", static_cast<unsigned long long>(h));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t other = fork();
  if (other == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name, std::strlen(name));
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::strlen(name));
    const char bound = bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 ? 'y' : 'n';
    [[maybe_unused]] ssize_t n = write(ready[1], &bound, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  char bound = 'n';
  [[maybe_unused]] ssize_t n = read(ready[0], &bound, 1);
  close(ready[0]);
  const ProcessResult r = f.Run({"0x40", "1", "V"});
  kill(other, SIGKILL);
  int status = 0;
  waitpid(other, &status, 0);
  EXPECT_EQ(bound, 'y');
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_EQ(r.Out, kLauncherSettingsEcho + "Check Fw version\nFw version=0003\n");
}
#endif

}  // namespace
}  // namespace pd::test
