// Flash page operations: whole-flash erase, programming, reading and verifying one 1024-byte
// block, and the signature copy. They run in flash mode and reach the controller only through
// the command primitives, with the data-port prefix and address form of run.profile.
//
// Geometry: a page is 256 bytes (addressed with offset 0), written as two 128-byte data chunks;
// a block is four pages, block n starting at page 4n. The "K" of the verify message counts
// blocks.
#pragma once

#include <cstdint>
#include <span>

#include "flashtool/i2c/i2c.h"
#include "flashtool/image/firmware_image.h"
#include "flashtool/run/run.h"

namespace pd {

inline constexpr std::size_t kFlashPageSize = 256;
inline constexpr std::size_t kFlashChunkSize = 128;
inline constexpr std::size_t kPagesPerBlock = kFlashBlockSize / kFlashPageSize;

// How long an erase may keep the busy bit set, on run.clock. A 64 KB NOR array erases in tens to
// a few hundred milliseconds; the slowest serial NOR parts of that size state a worst case of
// one to two seconds. Five seconds is well above that and still gives up on a controller that
// hangs while the user is waiting.
inline constexpr std::int64_t kEraseDeadlineMs = 5000;

// Prepare, command 07, busy poll back to back (FF FF, read 1) until bit 4 clears, finish, then
// SignaturePageErased. False when the controller was not ready (no erase command sent), still
// busy at the deadline (no finish sent), or the erase is not seen in the flash: a controller that
// did not take the erase command reads not busy at once and keeps its old flash, and programming
// over that would leave the old signature on a mix of two firmwares.
bool EraseChip(I2cDevice& device, RunContext& run);

// Address page 0, command 13, 500 us busy wait, prefix + read 256: true when every transfer went
// through and all 256 bytes read FF. Page 0 holds the signature field, which decides whether the
// controller boots its flash; the verify covers every other page the update programs (a program
// only clears bits, so a byte left unerased fails it unless it already equals the image's). The
// first transfer that does not go through ends the check (the erase is then not confirmed).
bool SignaturePageErased(I2cDevice& device, RunContext& run);

// Programs the four pages from `firstPage` on: per page prepare, address, command 16, two data
// writes of prefix + 128 bytes, finish. False at the first page the controller was not ready
// for; the pages before it stay programmed, it and the later ones are not addressed. Within a
// page, the first of address, command and data writes that does not go through ends that page's
// writes (the finish still follows, and the next page is programmed): data must never reach
// flash at an address that did not arrive. False as well when a page was cut short so.
bool ProgramBlock(I2cDevice& device, RunContext& run, std::uint16_t firstPage,
                  std::span<const std::uint8_t, kFlashBlockSize> source);

// Reads the four pages from `firstPage` on into `destination`: per page address, command 13,
// 500 us busy wait, prefix + read 256. Each page goes through one 256-byte buffer (zero at the
// start of the block), so a page read that delivers less leaves that buffer's earlier bytes in
// its part of the destination.
void ReadBlock(I2cDevice& device, RunContext& run, std::uint16_t firstPage,
               std::span<std::uint8_t, kFlashBlockSize> destination);

// Reads block `block` and compares it with the firmware buffer; prints
// "Verify fail at %d K %d Byte,Bin address %d" (no line end) for every differing byte. True when
// none differed.
bool VerifyBlock(I2cDevice& device, RunContext& run, std::int32_t block, const FirmwareBuffer& firmware);

// What became of a signature write.
enum class SignatureWrite {
  Written,       // every transfer went through
  NotReady,      // the controller was not ready: nothing sent after the prepare
  NotDelivered,  // the address, the command or the data did not fully go through: the field may
                 // hold part of the signature
};

// Prepare, address page 0 offset 40, command 16, one data write of prefix + 16 bytes, finish.
// Not Written when the controller was not ready (nothing written), or when the address, the
// command or the data did not fully go through on the bus: the signature is then not known to be
// in place (nothing reads it back), and what would follow a failed one is not sent; the finish
// pair still closes write access.
SignatureWrite WriteSignature(I2cDevice& device, RunContext& run, std::span<const std::uint8_t, kSignatureSize> signature);

// The progress line of a loop over blocks: one mark, the byte DB, after every odd-numbered block.
void ShowBlockProgress(RunContext& run, std::int32_t block);

}  // namespace pd
