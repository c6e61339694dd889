// Firmware images for the tests, with the layout of the package's: 8051 vectors as long jumps
// (02 hi lo) in the first 0x40 bytes, every other byte there FF; the signature field
// "KVO4470-PD" 00 04 "0.04" at 0x40; a program body from 0x50. By default 57,653 bytes, the six
// vectors of the package's image (02 B5 06 first) and a scrambled body with no blank page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pd::test {

// A long jump at `offset` to `target`.
struct JumpVector {
  std::size_t offset;
  std::uint16_t target;
};

struct ImageLayout {
  std::size_t length = 57'653;
  // Those that fall short of the image's end are written.
  std::vector<JumpVector> vectors = {{0x00, 0xB506}, {0x03, 0x0E41}, {0x0B, 0x0F8D},
                                     {0x13, 0x1105}, {0x1B, 0x12A1}, {0x23, 0x13F7}};
  // Where the body starts; below 0x50 the vectors and the signature field are written over it.
  std::size_t bodyFrom = 0x50;
  // The body byte at each offset, asked for in increasing order; empty: the scrambled body.
  std::function<std::uint8_t(std::size_t offset)> body;
};

std::vector<std::uint8_t> TestImage(const ImageLayout& layout);
// The default layout, `length` bytes long.
std::vector<std::uint8_t> PackageLikeImage(std::size_t length = 57'653);
std::string AsText(const std::vector<std::uint8_t>& bytes);

}  // namespace pd::test
