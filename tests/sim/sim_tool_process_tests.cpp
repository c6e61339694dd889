// The simulated-bus flash tool as a process: its bench from i2c-sim.ini or the default bench.
#include <gtest/gtest.h>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

const std::string kEcho = "CheckPD= 0\nFwVer Style= 0,0=DEC,1=HEX \nReDriver Set= 0\nDummy Byte= ff\n";
const std::string kShellGreeting = "  Type 'help' for a list of commands\n";

// A folder with the settings files the launcher brings, so the echo is known.
struct Folder {
  Folder() {
    dir.WriteFile("PDcheck.ini", "0\r\n0\r\n0");
    dir.WriteFile("dummyByte.ini", "1");
  }
  ProcessResult Run(const std::vector<std::string>& args, const std::string& input = {}) {
    return RunProcess(PD_TOOL_SIM_EXE, args, dir.path(), input);
  }
  // The interactive shell on controller I2C1, slave 0x40.
  ProcessResult Shell(const std::string& input) { return Run({"0x40", "I2C1", "a", "b", "c", "d"}, input); }
  TempDir dir;
};

TEST(SimToolProcess, WithoutBenchFileTheDefaultBench) {
  Folder f;
  const ProcessResult list = f.Run({"-list"});
  EXPECT_EQ(list.ExitCode, 0);
  EXPECT_EQ(list.Out, kEcho + "  FriendlyName DeviceId\n          I2C1 SIM\\I2C1\n");
  // The controller at 0x40 runs the built-in image of version 0.03 and holds the redriver
  // parameters 11 .. 66.
  const ProcessResult shell = f.Shell("writeread { b6 } 2\nwriteread { a0 } 6\nwriteread { ff c0 } 4\ninfo\nq\n");
  EXPECT_EQ(shell.ExitCode, 0);
  EXPECT_EQ(shell.Err, "");
  EXPECT_EQ(shell.Out, kEcho + kShellGreeting +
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
  Folder f;
  f.dir.WriteFile("i2c-sim.ini",
                  "[controller I2C1]\n"
                  "[controller LongerName7]\n"
                  "id = ACPI\\INT33C3\\1\n"
                  "[device LongerName7 0x40]\n");
  const ProcessResult list = f.Run({"-l"});
  EXPECT_EQ(list.ExitCode, 0);
  EXPECT_EQ(list.Out, kEcho + "  FriendlyName DeviceId\n          I2C1 SIM\\I2C1\n   LongerName7 ACPI\\INT33C3\\1\n");
  // No device on I2C1: the address is not acknowledged; the second controller has one.
  EXPECT_EQ(f.Shell("write { b6 }\nq\n").Out, kEcho + kShellGreeting + "> Slave address was not acknowledged\n> ");
  const ProcessResult named = f.Run({"0x40", "LongerName7", "a", "b", "c", "d"}, "writeread { b6 } 2\nq\n");
  EXPECT_EQ(named.Out, kEcho + kShellGreeting + ">  0 3\n> ");
  // A bench with no controller section: a system without I2C controllers.
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nclock = virtual\n");
  EXPECT_EQ(f.Run({"-list"}).Out, kEcho + "There are no I2C controllers on this system.\n");
}

TEST(SimToolProcess, AddressHeldByAnotherProgramGivesTheInUseError) {
  Folder f;
  f.dir.WriteFile("i2c-sim.ini", "[controller I2C1]\nin-use = 0x40\n[device I2C1 0x40]\n");
  const ProcessResult r = f.Run({"0x40", "1", "V"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, kEcho + "Check Fw version\n");
  EXPECT_EQ(r.Err, "Error: Slave address 0x40 on bus SIM\\I2C1 is in use. Please ensure that no other applications are using I2C.\n");
}

TEST(SimToolProcess, MalformedBenchFileEndsTheRunWithTheProblem) {
  Folder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nclock = virtual\n\n[device I2C1 0x40]\nerase-ms = slow\n");
  const ProcessResult r = f.Run({"-list"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: i2c-sim.ini, line 5: erase-ms must be a number (decimal, or hexadecimal with 0x), not \"slow\"\n");
}

TEST(SimToolProcess, TranscriptIsAppendedInItsForm) {
  Folder f;
  f.dir.WriteFile("i2c-sim.ini",
                  "[sim]\n"
                  "transcript = wire.log\n"
                  "[controller I2C1]\n"
                  "[device I2C1 0x40]\n"
                  "fault = nack at 3\n"
                  "fault = throw at 4\n");
  const ProcessResult r = f.Shell("write { fe 5a a5 }\nwriteread { ff c0 } 4\nread 2\nwrite { b6 }\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, kEcho + kShellGreeting + "> >  6d 27 0 0\n> Slave address was not acknowledged\n> ");
  EXPECT_EQ(r.Err, "Error: The request could not be performed because of an I/O device error.\n");
  const std::string run =
      "t=0 W FE 5A A5  => FullTransfer 3\n"
      "t=95 WR FF C0 / 4  => FullTransfer 6 : 6D 27 00 00\n"
      "t=282 R / 2  => SlaveAddressNotAcknowledged 0 :\n"
      "t=310 W B6  => throw 0x8007045D\n";
  EXPECT_EQ(f.dir.ReadFile("wire.log"), run);
  f.Shell("write { fe 5a a5 }\n");
  EXPECT_EQ(f.dir.ReadFile("wire.log"), run + "t=0 W FE 5A A5  => FullTransfer 3\n");
}

TEST(SimToolProcess, StateFileCarriesTheControllerIntoTheNextRun) {
  Folder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nstate = pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n");
  f.Shell("write { a0 01 02 03 04 05 06 }\nq\n");
  EXPECT_TRUE(f.dir.Exists("pd-state.bin"));
  EXPECT_EQ(f.Shell("writeread { a0 } 6\nq\n").Out, kEcho + kShellGreeting + ">  1 2 3 4 5 6\n> ");
}

// The run's work is done, but its state is lost: that is an error, not a quiet success.
TEST(SimToolProcess, StateFileThatCannotBeWrittenFailsTheRun) {
  Folder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\nstate = missing/pd-state.bin\n[controller I2C1]\n[device I2C1 0x40]\n");
  const ProcessResult r = f.Run({"0x40", "1", "V"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out.rfind(kEcho + "Check Fw version\n", 0), 0u) << r.Out;
  EXPECT_EQ(r.Err, "Error: missing/pd-state.bin: cannot be written; the state of this run is lost\n");
}

}  // namespace
}  // namespace pd::test
