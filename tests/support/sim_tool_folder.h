// A temporary folder to run the simulated-bus flash tool in as a process, holding the settings
// files the launcher brings (PDcheck.ini all 0, dummyByte.ini 1), so the tool's echo of them is
// known: kLauncherSettingsEcho.
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {

inline const std::string kLauncherSettingsEcho =
    "CheckPD= 0\nFwVer Style= 0,0=DEC,1=HEX \nReDriver Set= 0\nDummy Byte= ff\n";

struct SimToolFolder {
  SimToolFolder() {
    dir.WriteFile("PDcheck.ini", "0\r\n0\r\n0");
    dir.WriteFile("dummyByte.ini", "1");
  }
  ProcessResult Run(const std::vector<std::string>& args, const std::string& input = {}) const {
    return RunProcess(PD_TOOL_SIM_EXE, args, dir.path(), input);
  }
  // The interactive shell on controller I2C1, slave 0x40.
  ProcessResult Shell(const std::string& input) const { return Run({"0x40", "I2C1", "a", "b", "c", "d"}, input); }

  TempDir dir;
};

}  // namespace pd::test
