// The firmware image and the buffer that holds it during a run.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "flashtool/os/console.h"
#include "flashtool/os/files.h"

namespace pd {

inline constexpr std::size_t kFlashBlockSize = 1024;
inline constexpr std::size_t kSignatureOffset = 0x40;
inline constexpr std::size_t kSignatureSize = 16;
// The widest address form a chip takes (three bytes) reaches 16 MB of flash: no image is larger.
inline constexpr std::uint64_t kMaxImageSize = std::uint64_t{1} << 24;

struct FirmwareBuffer {
  // The file's bytes, padded with FF to whole blocks; the signature field reads FF.
  std::vector<std::uint8_t> Bytes;
  // The 16 bytes that stood at 0x40..0x4F in the file (FF where the file is shorter).
  std::array<std::uint8_t, kSignatureSize> Signature{};

  std::int32_t PaddedLength() const { return static_cast<std::int32_t>(Bytes.size()); }
  std::int32_t BlockCount() const { return static_cast<std::int32_t>(Bytes.size() / kFlashBlockSize); }
};

// Reads the image file into `buffer`. On failure prints the reason on the error stream, leaves
// the buffer as it was and returns false: a file that cannot be opened or is no regular file
// (a folder, a FIFO, a device), an empty file, one larger than any chip's flash, or one that gave
// fewer bytes than its size. Size, kind and bytes come from one opening; size and kind are checked
// before anything is read.
bool ReadFirmwareImage(const WorkingFolder& folder, std::string_view path, FirmwareBuffer& buffer, Console& console);

}  // namespace pd
