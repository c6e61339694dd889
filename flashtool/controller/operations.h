// The controller operations the entry dispatches to. Each takes the open device connection
// first and runs synchronously.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "flashtool/i2c/i2c.h"
#include "flashtool/run/run.h"

namespace pd {

// Operation W: erase, program, verify, signature, reset; writes LogResult.txt.
void UpdateFlash(I2cDevice& device, RunContext& run);
// Operation C: erase the whole flash and report the outcome.
void EraseFlash(I2cDevice& device, RunContext& run);
// Operation L: read `countText` blocks from the start of the flash into the file `fileName`.
void LoadFlash(I2cDevice& device, RunContext& run, const std::string& fileName, const std::string& countText);
// Operation E: the TCPC exit command once, and its transfer status as a line.
void ExitTcpcModeWithStatus(I2cDevice& device, RunContext& run);
// Sends the bytes and reads `readLength` bytes back (one combined transfer when reading).
std::vector<std::uint8_t> ManualTransfer(I2cDevice& device, std::uint8_t writeLength, std::uint8_t readLength,
                                         std::span<const std::uint8_t> writeBytes);

}  // namespace pd
