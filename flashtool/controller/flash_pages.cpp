#include "flashtool/controller/flash_pages.h"

#include <algorithm>
#include <array>
#include <stdexcept>

#include "flashtool/controller/poll.h"
#include "flashtool/controller/primitives.h"

namespace pd {
namespace {

constexpr std::uint32_t kPageReadDelayUs = 500;
constexpr unsigned char kProgressMark = 0xDB;
constexpr std::uint8_t kPageStartOffset = 0x00;
constexpr std::uint16_t kSignaturePage = 0;
constexpr std::uint8_t kErasedByte = 0xFF;
// The cast would silently drop high bits, so kSignatureOffset has to fit in one byte.
constexpr std::uint8_t kSignaturePageOffset = static_cast<std::uint8_t>(kSignatureOffset);

// One data-port write: the profile's prefix, then the data.
template <std::size_t N>
I2cTransferResult WriteDataPort(I2cDevice& device, const RunContext& run, std::span<const std::uint8_t, N> data) {
  std::array<std::uint8_t, 2 + N> frame;
  std::copy(run.profile.DataPortPrefix.begin(), run.profile.DataPortPrefix.end(), frame.begin());
  std::copy(data.begin(), data.end(), frame.begin() + 2);
  return Send(device, N == kFlashChunkSize ? frames::kChunk : frames::kSignatureData, run.profile.DataPortPrefix, frame);
}

// A partial transfer counts as not gone through.
bool WentThrough(const I2cTransferResult& result) { return result.Status == I2cTransferStatus::FullTransfer; }

}  // namespace

bool EraseChip(I2cDevice& device, RunContext& run) {
  if (!PrepareFlashWrite(device, run)) return false;
  IssueFlashCommand(device, run, FlashCommand::ChipErase);

  const std::array<std::uint8_t, 2> busyRegister{flashreg::kFlashInterface, flashreg::kBusy};
  const std::int64_t start = run.clock.ProcessClockMilliseconds();
  // A read that delivers nothing keeps the busy bit of the read before.
  const PollResult idle = PollRegister(
      device, frames::kBusy, busyRegister, EmptyRead::KeepsLast, [](std::uint8_t busy) { return (busy & flashreg::kBusyBit) == 0; },
      [&](int) { return run.clock.ProcessClockMilliseconds() - start < kEraseDeadlineMs; });
  if (!idle.Met) return false;
  FinishFlashWrite(device, run);
  return SignaturePageErased(device, run);
}

bool SignaturePageErased(I2cDevice& device, RunContext& run) {
  // Zeros first: a read that delivers less can never pass for erased flash.
  std::array<std::uint8_t, kFlashPageSize> page{};
  if (!WentThrough(SetFlashAddress(device, run, kSignaturePage, kPageStartOffset))) return false;
  if (!WentThrough(IssueFlashCommand(device, run, FlashCommand::PageRead))) return false;
  DelayMicroseconds(run, kPageReadDelayUs);
  if (!WentThrough(Send(device, frames::kPageData, run.profile.DataPortPrefix, run.profile.DataPortPrefix, page))) return false;
  return std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == kErasedByte; });
}

bool ProgramBlock(I2cDevice& device, RunContext& run, std::uint16_t firstPage,
                  std::span<const std::uint8_t, kFlashBlockSize> source) {
  bool whole = true;
  for (std::size_t k = 0; k < kPagesPerBlock; ++k) {
    if (!PrepareFlashWrite(device, run)) return false;
    // Data sent after an address, a command or a first chunk that did not arrive would be
    // programmed where the controller's address last pointed (the page before, or the start of
    // this one), and on page 0 that is the signature field: the rest of the page is not sent.
    const auto page = source.subspan(k * kFlashPageSize, kFlashPageSize);
    const bool delivered =
        WentThrough(SetFlashAddress(device, run, static_cast<std::uint16_t>(firstPage + k), kPageStartOffset)) &&
        WentThrough(IssueFlashCommand(device, run, FlashCommand::PageProgram)) &&
        WentThrough(WriteDataPort(device, run, page.first<kFlashChunkSize>())) &&
        WentThrough(WriteDataPort(device, run, page.last<kFlashChunkSize>()));
    whole = whole && delivered;
    FinishFlashWrite(device, run);
  }
  return whole;
}

void ReadBlock(I2cDevice& device, RunContext& run, std::uint16_t firstPage,
               std::span<std::uint8_t, kFlashBlockSize> destination) {
  std::array<std::uint8_t, kFlashPageSize> page{};
  for (std::size_t k = 0; k < kPagesPerBlock; ++k) {
    SetFlashAddress(device, run, static_cast<std::uint16_t>(firstPage + k), kPageStartOffset);
    IssueFlashCommand(device, run, FlashCommand::PageRead);
    DelayMicroseconds(run, kPageReadDelayUs);
    Send(device, frames::kPageData, run.profile.DataPortPrefix, run.profile.DataPortPrefix, page);
    std::copy(page.begin(), page.end(), destination.begin() + static_cast<std::ptrdiff_t>(k * kFlashPageSize));
  }
}

// Throws for a block outside the image before touching the bus; with a BlockCount of 4, blocks 0
// to 3 are accepted. Each differing byte gets its own console line.
bool VerifyBlock(I2cDevice& device, RunContext& run, std::int32_t block, const FirmwareBuffer& firmware) {
  if (block < 0 || block >= firmware.BlockCount()) throw std::out_of_range("verify of a block outside the image");
  const std::size_t base = static_cast<std::size_t>(block) * kFlashBlockSize;
  std::array<std::uint8_t, kFlashBlockSize> read{};
  ReadBlock(device, run, static_cast<std::uint16_t>(block * kPagesPerBlock), read);
  const auto expected = firmware.Bytes.begin() + static_cast<std::ptrdiff_t>(base);
  if (std::equal(read.begin(), read.end(), expected)) return true;
  bool same = true;
  for (std::size_t j = 0; j < kFlashBlockSize; ++j) {
    if (read[j] == firmware.Bytes[base + j]) continue;
    same = false;
    run.console.Out("Verify fail at %d K %d Byte,Bin address %d", static_cast<int>(block), static_cast<int>(j),
                    static_cast<int>(base + j));
  }
  return same;
}

SignatureWrite WriteSignature(I2cDevice& device, RunContext& run, std::span<const std::uint8_t, kSignatureSize> signature) {
  if (!PrepareFlashWrite(device, run)) return SignatureWrite::NotReady;
  // The image's verify does not cover this write, so its own transfers are the only evidence.
  // Without the address the data would be programmed wherever the last address pointed, so a
  // write that did not go through ends the signature there; write access is closed either way.
  const bool delivered = WentThrough(SetFlashAddress(device, run, kSignaturePage, kSignaturePageOffset)) &&
                         WentThrough(IssueFlashCommand(device, run, FlashCommand::PageProgram)) &&
                         WentThrough(WriteDataPort(device, run, signature));
  FinishFlashWrite(device, run);
  return delivered ? SignatureWrite::Written : SignatureWrite::NotDelivered;
}

void ShowBlockProgress(RunContext& run, std::int32_t block) {
  // Marks odd blocks only, one per pair: blocks 0 to 4 print two marks, at 1 and 3.
  if (block % 2 == 1) run.console.Out("%c", kProgressMark);
}

}  // namespace pd
