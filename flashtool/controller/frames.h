// The frames of the controller protocol: every transfer the tool makes to the controller is one
// of these, sent through Send, which holds the bytes to the frame. Each frame stands here once,
// with its kind, its leading bytes and its lengths, so that what reads a transcript back (the
// explanation of a recording) tells transfers apart from the same table the tool sends from.
//
// Leading bytes: the fixed bytes a frame starts with. Two frames start with something of the run
// before them: the first TCPC exit write with the DummyByte setting, the data-port frames with the
// chip profile's data-port prefix (FF F7 or 00 00). Lengths count every byte written (the leading
// bytes included) and read; 0 stands for "as given" (the manual command's own bytes).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "flashtool/i2c/i2c.h"

namespace pd {

enum class FrameKind : std::uint8_t {
  Write,      // S a+W bytes P
  WriteRead,  // S a+W bytes Sr a+R bytes P
};

// What stands before a frame's fixed leading bytes.
enum class FrameLead : std::uint8_t {
  Fixed,           // nothing: the fixed bytes open the frame
  DummyByte,       // the DummyByte setting (FF or 00), then the fixed bytes
  DataPortPrefix,  // the profile's two-byte data-port prefix, then the fixed bytes (none)
  Any,             // bytes given by the user (the manual command)
};

struct Frame {
  std::string_view Name;
  FrameKind Kind;
  FrameLead Lead;
  std::array<std::uint8_t, 4> Fixed;  // the fixed leading bytes, FixedLength of them
  std::uint8_t FixedLength;
  std::uint16_t WriteLength;  // bytes written in all; 0: as given
  std::uint16_t ReadLength;   // bytes read; 0 for a write, or as given
};

namespace frames {
using K = FrameKind;
using L = FrameLead;
// Plain registers of the running firmware.
inline constexpr Frame kTcpcExitWithDummy{"TCPC exit with the dummy byte", K::Write, L::DummyByte, {0xFE, 0x5A, 0xA5}, 3, 4, 0};
inline constexpr Frame kTcpcExit{"TCPC exit", K::Write, L::Fixed, {0xFE, 0x5A, 0xA5}, 3, 3, 0};
inline constexpr Frame kFirmwareVersion{"firmware version", K::WriteRead, L::Fixed, {0xB6}, 1, 1, 2};
inline constexpr Frame kRedriverRead{"redriver parameters read", K::WriteRead, L::Fixed, {0xA0}, 1, 1, 6};
inline constexpr Frame kRedriverWrite{"redriver parameters write", K::Write, L::Fixed, {0xA0}, 1, 7, 0};
inline constexpr Frame kHandOverRequest{"hand-over request", K::Write, L::Fixed, {0x1E, 0x01}, 2, 2, 0};
inline constexpr Frame kHandOverRead{"hand-over status", K::WriteRead, L::Fixed, {0x1E}, 1, 1, 1};
inline constexpr Frame kFirmwareReady{"firmware ready", K::WriteRead, L::Fixed, {0x1A}, 1, 1, 1};
// Flash-interface registers (FF first).
inline constexpr Frame kChipId{"chip id", K::WriteRead, L::Fixed, {0xFF, 0xC0}, 2, 2, 4};
inline constexpr Frame kFlashModeEnter{"flash mode enter", K::Write, L::Fixed, {0xFF, 0xF8, 0xA5, 0x5A}, 4, 4, 0};
inline constexpr Frame kFlashModeLeave{"flash mode leave", K::Write, L::Fixed, {0xFF, 0xF8, 0x00, 0x00}, 4, 4, 0};
inline constexpr Frame kAddress3{"flash address, 3-byte form", K::Write, L::Fixed, {0xFF, 0xFA}, 2, 5, 0};
inline constexpr Frame kAddress2{"flash address, 2-byte form", K::Write, L::Fixed, {0xFF, 0xFA}, 2, 4, 0};
inline constexpr Frame kFlashCommand{"flash command", K::Write, L::Fixed, {0xFF, 0xFE}, 2, 4, 0};
inline constexpr Frame kBusy{"busy status", K::WriteRead, L::Fixed, {0xFF, 0xFF}, 2, 2, 1};
inline constexpr Frame kResetControlRead{"reset control read", K::WriteRead, L::Fixed, {0xFF, 0xD3}, 2, 2, 1};
inline constexpr Frame kResetControlWrite{"reset control write", K::Write, L::Fixed, {0xFF, 0xD3}, 2, 3, 0};
inline constexpr Frame kResetRelease{"reset release", K::Write, L::Fixed, {0xFF, 0xD1, 0x01}, 3, 3, 0};
// The data port, behind the profile's prefix.
inline constexpr Frame kStatus{"data-port status", K::WriteRead, L::DataPortPrefix, {}, 0, 2, 1};
inline constexpr Frame kPageData{"data-port page read", K::WriteRead, L::DataPortPrefix, {}, 0, 2, 256};
inline constexpr Frame kChunk{"data-port chunk write", K::Write, L::DataPortPrefix, {}, 0, 2 + 128, 0};
inline constexpr Frame kSignatureData{"data-port signature write", K::Write, L::DataPortPrefix, {}, 0, 2 + 16, 0};
// The user's own bytes.
inline constexpr Frame kManualWrite{"manual write", K::Write, L::Any, {}, 0, 0, 0};
inline constexpr Frame kManualWriteRead{"manual write-read", K::WriteRead, L::Any, {}, 0, 0, 0};

// Every frame, in the order a reader should try them: the TCPC exit with the dummy byte FF before
// the flash command it would otherwise be taken for (FF FE 5A A5).
inline constexpr std::array<const Frame*, 24> kAll{
    &kTcpcExitWithDummy, &kTcpcExit,         &kFirmwareVersion,   &kRedriverRead,  &kRedriverWrite, &kHandOverRequest,
    &kHandOverRead,      &kFirmwareReady,    &kChipId,            &kFlashModeEnter, &kFlashModeLeave, &kAddress3,
    &kAddress2,          &kFlashCommand,     &kBusy,              &kResetControlRead, &kResetControlWrite, &kResetRelease,
    &kStatus,            &kPageData,         &kChunk,             &kSignatureData, &kManualWrite,   &kManualWriteRead};
}  // namespace frames

// True when a transfer of `kind` writing `out` and reading `readLength` bytes is the frame
// `frame`, with `prefix` as the data-port prefix. The manual frames fit any transfer of their kind.
bool FitsFrame(const Frame& frame, FrameKind kind, std::span<const std::uint8_t> out, std::size_t readLength,
               const std::array<std::uint8_t, 2>& prefix);

// The first frame of frames::kAll (the manual ones left out) that the transfer fits, or null.
const Frame* FrameOf(FrameKind kind, std::span<const std::uint8_t> out, std::size_t readLength,
                     const std::array<std::uint8_t, 2>& prefix);

// As above for a transfer as a transcript holds it; a plain read (no write) is no frame of the tool's.
const Frame* FrameOf(I2cTransferKind kind, std::span<const std::uint8_t> out, std::size_t readLength,
                     const std::array<std::uint8_t, 2>& prefix);

// Sends `out` as `frame`: a write, or a write then a read into `in`. The bytes must fit the frame
// (checked against its kind, leading bytes and lengths, with `prefix` for the data-port frames):
// bytes that do not are a fault of the tool's own, std::logic_error, and nothing is sent.
I2cTransferResult Send(I2cDevice& device, const Frame& frame, const std::array<std::uint8_t, 2>& prefix,
                       std::span<const std::uint8_t> out, std::span<std::uint8_t> in = {});

}  // namespace pd
