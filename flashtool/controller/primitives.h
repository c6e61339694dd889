// Command primitives of the PD controller: every transfer the tool makes to the controller is
// one of these, and goes out as a frame of the table in frames.h.
//
// The controller speaks two families of command on its one slave address:
// - plain registers of the running firmware: a register byte, then data (write) or a read;
// - flash-interface registers: FF, a register byte, then data (write) or a read.
//
// No primitive looks at a transfer's status: a failed transfer does not stop it and later
// transfers go out as usual. Only the platform call failing outright (PlatformException) stops a
// primitive, at that call, with no clean-up transfer. Verdicts are the returned flags.
//
// Bus frames below: S = START, Sr = repeated START, P = STOP, "a+W"/"a+R" = the slave address
// with the write/read bit.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "flashtool/controller/poll.h"
#include "flashtool/i2c/i2c.h"
#include "flashtool/run/profile.h"
#include "flashtool/run/run.h"

namespace pd {

// Plain registers of the running firmware.
namespace reg {
inline constexpr std::uint8_t kTcpcExit = 0xFE;        // + kTcpcExitKey: leave TCPC mode
inline constexpr std::uint8_t kTcpcExitKey0 = 0x5A;
inline constexpr std::uint8_t kTcpcExitKey1 = 0xA5;
inline constexpr std::uint8_t kFirmwareVersion = 0xB6;  // read 2: the running firmware's version
inline constexpr std::uint8_t kRedriver = 0xA0;         // read 6 / write 6: redriver parameters
inline constexpr std::uint8_t kHandOver = 0x1E;         // write 01 asks for it; reads 0 when done
inline constexpr std::uint8_t kHandOverRequest = 0x01;
inline constexpr std::uint8_t kFirmwareReady = 0x1A;    // reads kFirmwareRunning once booted
inline constexpr std::uint8_t kFirmwareRunning = 0x5A;
}  // namespace reg

// Flash-interface registers: every transfer starts with kFlashInterface, then one of these.
namespace flashreg {
inline constexpr std::uint8_t kFlashInterface = 0xFF;  // first byte of every flash-interface transfer
inline constexpr std::uint8_t kChipId = 0xC0;          // read 4: id0..id3
inline constexpr std::uint8_t kDataPort = 0xF7;        // data in and out; status after a command pair
inline constexpr std::uint8_t kFlashMode = 0xF8;       // + kFlashModeEnter / kFlashModeLeave
inline constexpr std::uint8_t kFlashModeEnter0 = 0xA5;
inline constexpr std::uint8_t kFlashModeEnter1 = 0x5A;
inline constexpr std::uint8_t kFlashModeLeave0 = 0x00;
inline constexpr std::uint8_t kFlashModeLeave1 = 0x00;
inline constexpr std::uint8_t kAddress = 0xFA;         // offset, page low[, page high]
inline constexpr std::uint8_t kCommand = 0xFE;         // code, kCommandGo
inline constexpr std::uint8_t kCommandGo = 0x01;
inline constexpr std::uint8_t kBusy = 0xFF;            // read 1: kBusyBit set while erasing
inline constexpr std::uint8_t kBusyBit = 0x10;
inline constexpr std::uint8_t kResetControl = 0xD3;    // read, set kResetBit, write back
inline constexpr std::uint8_t kResetBit = 0x10;
inline constexpr std::uint8_t kResetRelease = 0xD1;    // + kResetReleaseGo: second reset write
inline constexpr std::uint8_t kResetReleaseGo = 0x01;
inline constexpr std::uint8_t kReadyBit = 0x80;        // status byte: ready for a write or erase
}  // namespace flashreg

// Codes of the flash command register.
enum class FlashCommand : std::uint8_t {
  WriteEnable = 0x04,   // first of the prepare pair
  WriteDisable = 0x05,  // first of the finish pair
  StatusLatch = 0x09,   // second of each pair; the data port then reads the status byte
  ChipErase = 0x07,     // whole flash; busy while it runs
  PageRead = 0x13,      // the addressed page, on the data port 500 us later
  PageProgram = 0x16,   // the addressed page, from the following data-port writes
};

// The four identification bytes as received.
using ChipId = std::array<std::uint8_t, 4>;

// The profile an identification selects, or nothing when the chip is not one the tool knows.
std::optional<ChipProfile> ProfileForChip(const ChipId& id);

// How many 1024-byte flash blocks the profile's address form can reach before page numbers
// wrap onto the start of the flash.
std::int32_t AddressableBlocks(const ChipProfile& profile);

// S a+W DummyByte FE 5A A5 P; S a+W FE 5A A5 P; sleep 5 ms.
void ExitTcpcMode(I2cDevice& device, RunContext& run);
// S a+W FF C0 Sr a+R id0 id1 id2 id3 P. Fills `id` (zeros where nothing was read); when the chip
// is recognised, sets run.profile and returns true, else leaves the profile as it was.
bool ReadChipId(I2cDevice& device, RunContext& run, ChipId& id);
// S a+W FF F8 A5 5A P
void EnterFlashMode(I2cDevice& device, RunContext& run);
// S a+W FF F8 00 00 P
void LeaveFlashMode(I2cDevice& device, RunContext& run);
// 3-byte form: S a+W FF FA offset pageLow (pageHigh << shift) P; 2-byte form: S a+W FF FA offset pageLow P.
// Gives the write's result back for callers that must know the address arrived.
I2cTransferResult SetFlashAddress(I2cDevice& device, RunContext& run, std::uint16_t page, std::uint8_t offset);
// S a+W FF FE code 01 P. Gives the write's result back.
I2cTransferResult IssueFlashCommand(I2cDevice& device, RunContext& run, FlashCommand code);
// Commands 04, 09; busy-wait 500 us; S a+W prefix Sr a+R status P. True when the status has bit 7.
bool PrepareFlashWrite(I2cDevice& device, RunContext& run);
// Commands 05, 09; S a+W prefix Sr a+R status P (status not used).
void FinishFlashWrite(I2cDevice& device, RunContext& run);
// S a+W B6 Sr a+R v0 v1 P. Gives the transfer's result back: the bytes are a version only when it
// went through.
I2cTransferResult ReadFirmwareVersion(I2cDevice& device, RunContext& run, std::array<std::uint8_t, 2>& version);
// S a+W FF D3 Sr a+R v P; S a+W FF D3 (v | 10) P; S a+W FF D1 01 P. Then, with ReDriverSet on and
// parameters saved in this run: sleep 200 ms, WaitForFirmware, S a+W A0 p0..p5 P.
void ResetController(I2cDevice& device, RunContext& run);
// S a+W 1A Sr a+R v P until v is 5A: up to 50 reads, each one that is not 5A followed by a
// 100 ms sleep. Met when the firmware reported running; Last is the value last read.
PollResult WaitForFirmware(I2cDevice& device, RunContext& run);
// S a+W 1A Sr a+R v P once, no pause: Met when v is 5A (the firmware runs now).
PollResult ReadFirmwareReady(I2cDevice& device);
// Busy wait on the high-resolution counter; no transfer.
void DelayMicroseconds(RunContext& run, std::uint32_t us);

}  // namespace pd
