// Maintenance operations carried out by the front end on single controller commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "flashtool/run/run.h"

namespace pd {

// Operation V: the running firmware's version on the console and in Fwver.txt.
void CheckFirmwareVersion(I2cDevice& device, RunContext& run);
// Operation R: 5000 version reads, 50 ms apart, logged to RunTest.txt.
void RunTest(I2cDevice& device, RunContext& run);

// The manual command's arguments, converted from the command line.
struct ManualCommand {
  std::int32_t SendCount = 0;
  std::int32_t ReadCount = 0;
  std::vector<std::uint8_t> SendBytes;
};

// Sends the manual command, prints "Read Data=" and writes ManualRead.bin under the output path.
void RunManualCommand(I2cDevice& device, RunContext& run, const ManualCommand& command);

}  // namespace pd
