// Writes the stand-in controller firmware that the package carries when no real image is
// supplied (PD_FIRMWARE_IMAGE). It has the layout of the controller's image:
//
//   0x0000  0x40 bytes  8051 reset and interrupt vectors, long jumps (02 hi lo) at 00 03 0B 13 1B 23,
//                       every other byte FF
//   0x0040  16 bytes    signature field: "KVO4470-PD", 00 04, "0.04"
//   0x0050  to 0xE134   program body: fixed pseudo-random bytes, never FF, so no byte of it reads
//                       as blank flash
//
// 57,653 bytes in all. The content depends on nothing but this file: every build on every machine
// writes the same bytes.
//
// Usage: make-standin-image OUTPUT
#include <array>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace {

constexpr std::size_t kImageLength = 57653;  // last byte at 0xE134
constexpr std::size_t kVectorArea = 0x40;
constexpr std::size_t kSignatureOffset = 0x40;
constexpr std::size_t kBodyOffset = 0x50;
constexpr std::uint8_t kLongJump = 0x02;

struct Vector {
  std::size_t Offset;
  std::uint16_t Target;
};
// Reset, external interrupt 0, timer 0, external interrupt 1, timer 1, serial port.
constexpr std::array<Vector, 6> kVectors{{
    {0x00, 0xB506},
    {0x03, 0xB7A2},
    {0x0B, 0xB81C},
    {0x13, 0xB9E4},
    {0x1B, 0xBA30},
    {0x23, 0xBB58},
}};

constexpr std::array<std::uint8_t, 16> kSignature{'K', 'V', 'O', '4', '4', '7', '0', '-',
                                                  'P', 'D', 0x00, 0x04, '0', '.', '0', '4'};

std::vector<std::uint8_t> StandinImage() {
  std::vector<std::uint8_t> image(kImageLength, 0xFF);
  for (const Vector& v : kVectors) {
    image[v.Offset] = kLongJump;
    image[v.Offset + 1] = static_cast<std::uint8_t>(v.Target >> 8);
    image[v.Offset + 2] = static_cast<std::uint8_t>(v.Target & 0xFF);
  }
  static_assert(kSignatureOffset == kVectorArea && kSignatureOffset + kSignature.size() == kBodyOffset);
  for (std::size_t i = 0; i < kSignature.size(); ++i) image[kSignatureOffset + i] = kSignature[i];
  // xorshift32 with a fixed seed; each value taken modulo 255 gives a byte from 00 to FE.
  std::uint32_t state = 0x4B564F34;
  for (std::size_t i = kBodyOffset; i < kImageLength; ++i) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    image[i] = static_cast<std::uint8_t>(state % 255);
  }
  return image;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-standin-image OUTPUT\n");
    return 2;
  }
  const std::vector<std::uint8_t> image = StandinImage();
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const bool written = std::fwrite(image.data(), 1, image.size(), out) == image.size();
  if (std::fclose(out) != 0 || !written) {
    std::perror(argv[1]);
    std::remove(argv[1]);
    return 1;
  }
  return 0;
}
