/*
 * Builds an image in layers, each written over the one before: FF, the body, the vectors, then the
 * signature.
 */
#include "tests/support/test_image.h"

namespace pd::test {

std::vector<std::uint8_t> TestImage(const ImageLayout& layout) {
  const std::size_t length = layout.length;
  std::vector<std::uint8_t> image(length, 0xFF);
  // The fixed start value makes the scrambled body the same in each run.
  std::uint32_t x = 0x9E3779B9u;
  for (std::size_t i = layout.bodyFrom; i < length; ++i) {
    if (layout.body) {
      image[i] = layout.body(i);
    } else {
      x = x * 1664525u + 1013904223u;
      image[i] = static_cast<std::uint8_t>(x >> 24);
    }
  }
  for (const JumpVector& v : layout.vectors) {
    // A jump takes three bytes and is left out unless all fit: in a 5-byte image one at offset 2
    // is written, one at 3 is not.
    if (v.offset + 2 >= length) continue;
    image[v.offset] = 0x02;
    image[v.offset + 1] = static_cast<std::uint8_t>(v.target >> 8);
    image[v.offset + 2] = static_cast<std::uint8_t>(v.target & 0xFF);
  }
  const std::uint8_t signature[16] = {'K', 'V', 'O', '4', '4', '7', '0', '-', 'P', 'D', 0x00, 0x04, '0', '.', '0', '4'};
  for (std::size_t i = 0; i < 16 && 0x40 + i < length; ++i) image[0x40 + i] = signature[i];
  return image;
}

std::vector<std::uint8_t> PackageLikeImage(std::size_t length) {
  ImageLayout layout;
  layout.length = length;
  return TestImage(layout);
}

std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace pd::test
