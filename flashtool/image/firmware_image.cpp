#include "flashtool/image/firmware_image.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pd {

bool ReadFirmwareImage(const WorkingFolder& folder, std::string_view path, FirmwareBuffer& buffer, Console& console) {
  // Size and kind first: a folder, a FIFO or a device is not opened, a file too large for any
  // chip is not read.
  const std::optional<std::uint64_t> size = folder.RegularFileSize(path);
  if (!size) {
    console.Err("open Bin file fail\n\n");
    return false;
  }
  if (*size == 0) {
    // Nothing to program, and no signature field to set aside.
    console.Err("Bin file is empty\n\n");
    return false;
  }
  if (*size > kMaxImageSize) {
    console.Err("Bin file is too large\n\n");
    return false;
  }
  std::optional<std::string> content = folder.Read(path, static_cast<std::size_t>(*size));
  if (!content) {
    console.Err("open Bin file fail\n\n");
    return false;
  }
  // A read that stops early leaves FF in what it did not reach.
  const std::size_t padded = (static_cast<std::size_t>(*size) + kFlashBlockSize - 1) / kFlashBlockSize * kFlashBlockSize;
  std::vector<std::uint8_t> bytes(padded, 0xFF);
  std::copy(content->begin(), content->end(), bytes.begin());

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
