/*
 * Turns each controller operation into I2C frames, and works out from the identification bytes how
 * flash pages are addressed and which prefix the data port takes. ReadChipId stores that choice in
 * run.profile; SetFlashAddress and the status reads behind PrepareFlashWrite and FinishFlashWrite
 * depend on it, so identification has to succeed before they are used. ResetController also relies
 * on run.redriver, filled earlier in the run, and on WaitForFirmware before it writes those bytes
 * back.
 */
#include "flashtool/controller/primitives.h"


namespace pd {
namespace {

using namespace flashreg;

constexpr std::uint8_t kId0Family3C = 0x3C;
constexpr std::uint8_t kId0Family6D = 0x6D;
constexpr std::uint8_t kId1Excluded3C = 0x14;    // with id3 bits 3..2 set: not supported
constexpr std::uint8_t kId1Model27 = 0x27;
constexpr std::uint8_t kId1ModelsFirst = 0x41;   // 41..44: FF F7 prefix and 3-byte form
constexpr std::uint8_t kId1ModelsLast = 0x44;
constexpr std::uint8_t kId3ExcludedBits = 0x0C;  // bits 3..2 of id3
constexpr std::uint8_t kId2SizeMask = 0x7F;      // id2 without bit 7
constexpr std::uint8_t kId2LargeFrom = 5;        // from here on: 3-byte form, shift 1

constexpr std::array<std::uint8_t, 2> kPrefixDataPort{kFlashInterface, kDataPort};
constexpr std::array<std::uint8_t, 2> kPrefixNone{0x00, 0x00};

constexpr std::uint32_t kTcpcExitSettleMs = 5;
constexpr std::uint32_t kStatusDelayUs = 500;
constexpr std::uint32_t kRestartSettleMs = 200;
constexpr int kReadyPolls = 50;
constexpr std::uint32_t kReadyPollIntervalMs = 100;

// The frames of fixed leading bytes need no data-port prefix.
constexpr std::array<std::uint8_t, 2> kNoPrefix{};

// The length sent is the array's size, fixed at compile time, so a command cannot go out with a
// count that differs from its bytes.
template <std::size_t N>
I2cTransferResult Write(I2cDevice& device, const Frame& frame, const std::array<std::uint8_t, N>& bytes) {
  return Send(device, frame, kNoPrefix, bytes);
}

template <std::size_t N>
I2cTransferResult WriteRead(I2cDevice& device, const Frame& frame, const std::array<std::uint8_t, N>& bytes,
                            std::span<std::uint8_t> in) {
  return Send(device, frame, kNoPrefix, bytes, in);
}

bool IsModel41To44(std::uint8_t id1) { return id1 >= kId1ModelsFirst && id1 <= kId1ModelsLast; }

// Data-port prefix read: one status byte, zero when the read delivers nothing.
std::uint8_t ReadStatus(I2cDevice& device, RunContext& run) {
  // Starting from 0 keeps the ready bit clear when nothing arrives, so PrepareFlashWrite then
  // returns false.
  std::uint8_t status = 0;
  // The prefix is passed twice: once as the data-port prefix, once as the whole of the bytes
  // written before the read.
  Send(device, frames::kStatus, run.profile.DataPortPrefix, run.profile.DataPortPrefix, std::span<std::uint8_t>(&status, 1));
  return status;
}

}  // namespace

std::optional<ChipProfile> ProfileForChip(const ChipId& id) {
  // Both bits must be set: an id3 of 0C or 4C is excluded, 08 or 04 is not.
  const bool excludedBits = (id[3] & kId3ExcludedBits) == kId3ExcludedBits;
  if (id[0] == kId0Family3C) {
    if (id[1] == kId1Excluded3C && excludedBits) return std::nullopt;
  } else if (id[0] == kId0Family6D) {
    if (IsModel41To44(id[1]) && excludedBits) return std::nullopt;
  } else {
    return std::nullopt;
  }

  ChipProfile profile;
  if (id[0] == kId0Family3C || IsModel41To44(id[1])) {
    profile.DataPortPrefix = kPrefixDataPort;
  } else if (id[1] == kId1Model27 && id[2] == 0x00) {
    // Reached only by family 6D. The full id2 is compared here, bit 7 included, unlike the size
    // test below.
    profile.DataPortPrefix = kPrefixDataPort;
  } else {
    profile.DataPortPrefix = kPrefixNone;
  }

  profile.PageHighShift = 0;
  if (id[0] == kId0Family3C || IsModel41To44(id[1])) {
    profile.Form = AddressForm::ThreeByte;
  } else if ((id[2] & kId2SizeMask) < kId2LargeFrom) {
    // Bit 7 is masked off first: id2 84 counts as 4 and takes this form, 85 counts as 5 and takes
    // the shifted 3-byte form.
    profile.Form = AddressForm::TwoByte;
  } else {
    profile.Form = AddressForm::ThreeByte;
    profile.PageHighShift = 1;
  }
  return profile;
}

std::int32_t AddressableBlocks(const ChipProfile& profile) {
  constexpr std::int32_t kPagesPerBlock = 4;
  // One page byte reaches 256 pages, which is 64 blocks of four pages.
  if (profile.Form == AddressForm::TwoByte) return 256 / kPagesPerBlock;
  // The high byte keeps 8 - shift of its bits once shifted.
  const std::int32_t highValues = 256 >> profile.PageHighShift;
  // Shift 0 gives 256 * 256 / 4 = 16384 blocks; shift 1 leaves 128 high values and gives 8192.
  return 256 * highValues / kPagesPerBlock;
}

void ExitTcpcMode(I2cDevice& device, RunContext& run) {
  Write(device, frames::kTcpcExitWithDummy,
        std::array{run.settings.DummyByte, reg::kTcpcExit, reg::kTcpcExitKey0, reg::kTcpcExitKey1});
  Write(device, frames::kTcpcExit, std::array{reg::kTcpcExit, reg::kTcpcExitKey0, reg::kTcpcExitKey1});
  run.clock.SleepMilliseconds(kTcpcExitSettleMs);
}

bool ReadChipId(I2cDevice& device, RunContext& run, ChipId& id) {
  // Clears what the caller's array held. If the read then delivers nothing, id0 stays 0, matches
  // neither family, and the chip counts as not recognised.
  id = {};
  WriteRead(device, frames::kChipId, std::array{kFlashInterface, kChipId}, id);
  const std::optional<ChipProfile> profile = ProfileForChip(id);
  if (!profile) return false;
  run.profile = *profile;
  return true;
}

void EnterFlashMode(I2cDevice& device, RunContext&) {
  Write(device, frames::kFlashModeEnter, std::array{kFlashInterface, kFlashMode, kFlashModeEnter0, kFlashModeEnter1});
}

void LeaveFlashMode(I2cDevice& device, RunContext&) {
  Write(device, frames::kFlashModeLeave, std::array{kFlashInterface, kFlashMode, kFlashModeLeave0, kFlashModeLeave1});
}

I2cTransferResult SetFlashAddress(I2cDevice& device, RunContext& run, std::uint16_t page, std::uint8_t offset) {
  const auto low = static_cast<std::uint8_t>(page & 0xFF);
  if (run.profile.Form == AddressForm::ThreeByte) {
    // With shift 1, page 0123 goes out as low 23, high 02. Page 8000 would shift to 100 and be cut
    // to 00, landing on page 0; AddressableBlocks gives the limit that keeps callers below that.
    const auto high = static_cast<std::uint8_t>((page >> 8) << run.profile.PageHighShift);
    return Write(device, frames::kAddress3, std::array{kFlashInterface, kAddress, offset, low, high});
  }
  // The page's high byte is dropped, so page 0100 would address page 0; only pages 0 to 255 are
  // distinct in this form.
  return Write(device, frames::kAddress2, std::array{kFlashInterface, kAddress, offset, low});
}

I2cTransferResult IssueFlashCommand(I2cDevice& device, RunContext&, FlashCommand code) {
  return Write(device, frames::kFlashCommand,
               std::array{kFlashInterface, kCommand, static_cast<std::uint8_t>(code), kCommandGo});
}

bool PrepareFlashWrite(I2cDevice& device, RunContext& run) {
  IssueFlashCommand(device, run, FlashCommand::WriteEnable);
  // The latch has to come after the write enable and before the wait, since the data port shows
  // the status byte only after this command.
  IssueFlashCommand(device, run, FlashCommand::StatusLatch);
  DelayMicroseconds(run, kStatusDelayUs);
  return (ReadStatus(device, run) & kReadyBit) != 0;
}

// Counterpart of PrepareFlashWrite, with write disable in place of write enable and no wait before
// the status read.
void FinishFlashWrite(I2cDevice& device, RunContext& run) {
  IssueFlashCommand(device, run, FlashCommand::WriteDisable);
  IssueFlashCommand(device, run, FlashCommand::StatusLatch);
  ReadStatus(device, run);
}

I2cTransferResult ReadFirmwareVersion(I2cDevice& device, RunContext&, std::array<std::uint8_t, 2>& version) {
  return WriteRead(device, frames::kFirmwareVersion, std::array{reg::kFirmwareVersion}, version);
}

void ResetController(I2cDevice& device, RunContext& run) {
  std::uint8_t control = 0;
  WriteRead(device, frames::kResetControlRead, std::array{kFlashInterface, kResetControl},
            std::span<std::uint8_t>(&control, 1));
  // Only the reset bit is added and the other bits go back as read: 03 becomes 13.
  Write(device, frames::kResetControlWrite,
        std::array{kFlashInterface, kResetControl, static_cast<std::uint8_t>(control | kResetBit)});
  Write(device, frames::kResetRelease, std::array{kFlashInterface, kResetRelease, kResetReleaseGo});

  // The write-back restores what this run saved; a run that saved nothing (the store still
  // holds its zeros) must not overwrite the controller's real parameters.
  if (!run.settings.ReDriverSet || !run.redriver.Saved) return;
  // The redriver register belongs to the running firmware, so the write-back has to wait until the
  // restarted firmware can answer.
  run.clock.SleepMilliseconds(kRestartSettleMs);
  WaitForFirmware(device, run);
  // Sent also when the firmware never reported ready.
  const auto& p = run.redriver.Bytes;
  Write(device, frames::kRedriverWrite, std::array{reg::kRedriver, p[0], p[1], p[2], p[3], p[4], p[5]});
}

PollResult WaitForFirmware(I2cDevice& device, RunContext& run) {
  // A pause follows every read that does not show the firmware running, the last one too.
  const std::array ready{reg::kFirmwareReady};
  // A read that delivers nothing counts as 0, which is not the running value, so it is retried
  // like any other unready answer.
  return PollRegister(
      device, frames::kFirmwareReady, ready, EmptyRead::ReadsZero,
      [](std::uint8_t value) { return value == reg::kFirmwareRunning; },
      [&](int reads) {
        run.clock.SleepMilliseconds(kReadyPollIntervalMs);
        // False after the 50th read ends the poll; with a pause after each read, a controller that
        // never starts costs at least 5 seconds.
        return reads < kReadyPolls;
      });
}

PollResult ReadFirmwareReady(I2cDevice& device) {
  const std::array ready{reg::kFirmwareReady};
  // The second callable refuses any repeat, so exactly one read is made and Reads is 1 whether or
  // not the firmware answered.
  return PollRegister(
      device, frames::kFirmwareReady, ready, EmptyRead::ReadsZero,
      [](std::uint8_t value) { return value == reg::kFirmwareRunning; }, [](int) { return false; });
}

void DelayMicroseconds(RunContext& run, std::uint32_t us) { run.clock.BusyWaitMicroseconds(us); }

}  // namespace pd
