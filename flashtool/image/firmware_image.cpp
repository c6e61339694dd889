#include "flashtool/image/firmware_image.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>

namespace pd {

bool ReadFirmwareImage(const WorkingFolder& folder, std::string_view path, FirmwareBuffer& buffer, Console& console) {
  const std::filesystem::path file = folder.Resolve(path);
  std::error_code ec;
  std::ifstream in;
  if (!std::filesystem::is_directory(file, ec)) in.open(file, std::ios::binary | std::ios::ate);
  if (!in.is_open()) {
    console.Err("open Bin file fail\n\n");
    return false;
  }
  const std::streamoff length = in.tellg();
  constexpr std::int64_t kMaxPadded = std::numeric_limits<std::int32_t>::max() / kFlashBlockSize * kFlashBlockSize;
  if (length <= 0) {
    // Nothing to program, and no signature field to set aside.
    console.Err("Bin file is empty\n\n");
    return false;
  }
  const std::int64_t padded = (static_cast<std::int64_t>(length) + kFlashBlockSize - 1) / kFlashBlockSize * kFlashBlockSize;
  if (padded > kMaxPadded) {
    console.Err("Bin file is too large\n\n");
    return false;
  }
  in.seekg(0);
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(padded), 0xFF);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(length));
  // A read that stops early leaves FF in what it did not reach.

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
