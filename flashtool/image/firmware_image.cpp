#include "flashtool/image/firmware_image.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pd {

bool ReadFirmwareImage(const WorkingFolder& folder, std::string_view path, FirmwareBuffer& buffer, Console& console) {
  // Kind, size and bytes from one opening: a folder, a FIFO or a device is not opened, a file too
  // large for any chip is not read, and an image being replaced or cut meanwhile cannot give the
  // size of one file and the bytes of another.
  const std::optional<WholeFile> file = folder.ReadWhole(path, kMaxImageSize);
  if (!file) {
    console.Err("open Bin file fail\n\n");
    return false;
  }
  if (file->size == 0) {
    // Nothing to program, and no signature field to set aside.
    console.Err("Bin file is empty\n\n");
    return false;
  }
  if (file->size > kMaxImageSize) {
    console.Err("Bin file is too large\n\n");
    return false;
  }
  if (file->bytes.size() != file->size) {
    // Padding the missing bytes with FF would program, verify and sign a truncated firmware.
    console.Err("Bin file gave fewer bytes than its size\n\n");
    return false;
  }
  const std::size_t padded = (file->bytes.size() + kFlashBlockSize - 1) / kFlashBlockSize * kFlashBlockSize;
  std::vector<std::uint8_t> bytes(padded, 0xFF);
  std::copy(file->bytes.begin(), file->bytes.end(), bytes.begin());

  std::array<std::uint8_t, kSignatureSize> signature;
  std::fill(signature.begin(), signature.end(), std::uint8_t{0xFF});
  const std::size_t fieldEnd = std::min(bytes.size(), kSignatureOffset + kSignatureSize);
  for (std::size_t i = kSignatureOffset; i < fieldEnd; ++i) {
    signature[i - kSignatureOffset] = bytes[i];
    bytes[i] = 0xFF;
  }
  buffer.Bytes = std::move(bytes);
  buffer.Signature = signature;
  return true;
}

}  // namespace pd
