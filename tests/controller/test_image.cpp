/*
 * Builds a repeatable firmware-like image: 0xFF filler, short entries near the start, a signature
 * at 0x40 and pseudo-random bytes from 0x50 on. The same length always gives the same bytes.
 */
#include "tests/controller/test_image.h"

#include <string_view>

namespace pd::test {

std::vector<std::uint8_t> PackageLikeImage(std::size_t length) {
  std::vector<std::uint8_t> image(length, 0xFF);
  const std::uint8_t vectors[][4] = {
      {0x00, 0xB5, 0x06}, {0x03, 0x0E, 0x41}, {0x0B, 0x0F, 0x8D}, {0x13, 0x11, 0x05}, {0x1B, 0x12, 0xA1}, {0x23, 0x13, 0xF7}};
  for (const auto& v : vectors) {
    // An entry is written whole or not at all: the one at 0x23 needs a length of at least 0x26.
    if (v[0] + 2u >= length) continue;
    image[v[0]] = 0x02;
    image[v[0] + 1u] = v[1];
    image[v[0] + 2u] = v[2];
  }
  const std::uint8_t signature[16] = {'K', 'V', 'O', '4', '4', '7', '0', '-', 'P', 'D', 0x00, 0x04, '0', '.', '0', '4'};
  for (std::size_t i = 0; i < 16 && 0x40 + i < length; ++i) image[0x40 + i] = signature[i];
  std::uint32_t x = 0x9E3779B9u;
  for (std::size_t i = 0x50; i < length; ++i) {
    // Unsigned arithmetic wraps modulo 2^32, and the top byte is the best mixed part of such a
    // generator.
    x = x * 1664525u + 1013904223u;
    image[i] = static_cast<std::uint8_t>(x >> 24);
  }
  return image;
}

std::string AsText(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace pd::test
