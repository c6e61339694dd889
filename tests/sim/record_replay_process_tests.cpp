// The simulated-bus flash tool as a process, recording its transfers where the environment asks.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

const std::string kEcho = "CheckPD= 0\nFwVer Style= 0,0=DEC,1=HEX \nReDriver Set= 0\nDummy Byte= ff\n";

// Sets an environment variable of this process, and so of the tools it starts, for one scope.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) { Set(value.c_str()); }
  ~ScopedVariable() { Set(nullptr); }

 private:
  void Set(const char* value) {
#ifdef _WIN32
    _putenv_s(name_, value ? value : "");
#else
    if (value) setenv(name_, value, 1);
    else unsetenv(name_);
#endif
  }
  const char* name_;
};

struct Folder {
  Folder() {
    dir.WriteFile("PDcheck.ini", "0\r\n0\r\n0");
    dir.WriteFile("dummyByte.ini", "1");
  }
  ProcessResult Run(const std::vector<std::string>& args, const std::string& input = {}) {
    return RunProcess(PD_TOOL_SIM_EXE, args, dir.path(), input);
  }
  TempDir dir;
};

TEST(RecordProcess, TheRecordingHoldsTheRunLineAndTheBusTranscriptLineForLine) {
  Folder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\ntranscript = bus.log\n[controller I2C1]\n[device I2C1 0x40]\nfault = nack at 1\n");
  const ScopedVariable record("KVOZEROVU_RECORD", "wire.log");
  const ProcessResult r = f.Run({"0x40", "1", "E"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, kEcho + "Exit TCPC Mode!!\n Address Fail!!\n");
  const std::string bus = f.dir.ReadFile("bus.log");
  EXPECT_NE(bus.find("=> SlaveAddressNotAcknowledged 0"), std::string::npos) << bus;
  const std::string runLine = "# run: " PD_TOOL_SIM_EXE " 0x40 1 E | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n";
  EXPECT_EQ(f.dir.ReadFile("wire.log"), runLine + bus);
  // The next run appends, with its own run line.
  f.Run({"0x40", "1", "E"});
  EXPECT_EQ(f.dir.ReadFile("wire.log"), runLine + bus + runLine + f.dir.ReadFile("bus.log").substr(bus.size()));
}

TEST(RecordProcess, AFileThatCannotBeOpenedStopsTheRunBeforeItBegins) {
  Folder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\ntranscript = bus.log\n[controller I2C1]\n[device I2C1 0x40]\n");
  const ScopedVariable record("KVOZEROVU_RECORD", "no such folder/wire.log");
  const ProcessResult r = f.Run({"0x40", "1", "C"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: cannot open the recording file \"no such folder/wire.log\" that KVOZEROVU_RECORD names\n");
  EXPECT_EQ(f.dir.ReadFile("bus.log"), "");  // not one transfer
}

}  // namespace
}  // namespace pd::test
