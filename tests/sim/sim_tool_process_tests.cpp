// The simulated-bus flash tool as a process: its bench from i2c-sim.ini or the default bench.
#include <gtest/gtest.h>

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
  // Nothing creates the folder "missing", so the state file cannot be made when the run ends.
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nstate = missing/pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n");
  const ProcessResult r = f.Run({"0x40", "1", "V"});
  EXPECT_EQ(r.ExitCode, 1);
  // Only the start of the output is compared; rfind from position 0 matches there or not at all.
  EXPECT_EQ(r.Out.rfind(kLauncherSettingsEcho + "Check Fw version\n", 0), 0u) << r.Out;
  EXPECT_EQ(r.Err, "Error: missing/pd-state.bin: cannot be written; the state of this run is lost\n");
}

}  // namespace
}  // namespace pd::test
