// A firmware image with the layout of the package's: 57,653 bytes, 8051 vectors (02 B5 06
// first), the signature field "KVO4470-PD" 00 04 "0.04" at 0x40, a body with no blank page.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pd::test {

std::vector<std::uint8_t> PackageLikeImage(std::size_t length = 57'653);
std::string AsText(const std::vector<std::uint8_t>& bytes);

}  // namespace pd::test
