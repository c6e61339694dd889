// The controller operations the entry dispatches to. Each takes the open device connection
// first and runs synchronously. The flash operations (W, C, L) share one flash session
// (flash_session.h); the others are single transfers (transfers.cpp).
#pragma once

#include <array>
#include <cstdint>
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

// Operation V: the running firmware's version on the console and in Fwver.txt. A read that did not
// go through gives "Fw version could not be read: <status>", no Fwver.txt (an earlier one is
// removed) and false.
bool CheckFirmwareVersion(I2cDevice& device, RunContext& run);
// Operation R: 5000 version reads, 50 ms apart, logged to RunTest.txt.
void RunTest(I2cDevice& device, RunContext& run);
// Operation F: confirms that the controller runs the firmware of the image (already read into
// run.firmware). Waits for the running firmware (register 1A reads 5A, as after a reset), reads
// its version (B6) and compares it with the version the image's signature field carries (its
// bytes at 0x4A). Prints each version and the outcome; true only when the two are the same. No
// TCPC exit, no flash-interface transfer: the controller stays as it runs. A read of 1A or B6 that
// did not go through is no value: "Register 1A could not be read: <status>[ after N polls]" or
// "Running version could not be read: <status>", and false.
bool ConfirmFirmwareRunning(I2cDevice& device, RunContext& run);
// Operation Q: as F, but the firmware is asked once whether it runs (register 1A), with no wait:
// a controller in its loader or a firmware still starting is said at once ("Fw not running:
// register 1A read 00"), and only a running firmware's version is read and compared.
bool QueryFirmwareRunning(I2cDevice& device, RunContext& run);
// A version as the image's signature text writes it: byte 0, a point, byte 1 in two decimal
// digits (00 04 -> "0.04").
std::string VersionText(const std::array<std::uint8_t, 2>& version);
// Operation E: the TCPC exit command once, and its transfer status as a line.
void ExitTcpcModeWithStatus(I2cDevice& device, RunContext& run);

// The manual command's arguments, converted from the command line.
struct ManualCommand {
  std::int32_t SendCount = 0;
  std::int32_t ReadCount = 0;
  std::vector<std::uint8_t> SendBytes;
};

// Sends the manual command (one combined transfer when it reads), prints "Read Data=" and writes
// ManualRead.bin under the output path.
void RunManualCommand(I2cDevice& device, RunContext& run, const ManualCommand& command);

}  // namespace pd
