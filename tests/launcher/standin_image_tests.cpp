// The stand-in firmware image generated at build time.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

const char kImageName[] = "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin";

std::string Generate() {
  TempDir dir;
  ProcessResult r = RunProcess(PD_STANDIN_IMAGE_TOOL, {(dir / kImageName).string()}, dir.path());
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  return dir.ReadFile(kImageName);
}

std::uint32_t Crc32(const std::string& bytes) {
  std::uint32_t crc = 0xFFFFFFFF;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string Hex(const std::string& bytes) {
  std::string s;
  char two[4];
  for (unsigned char b : bytes) {
    std::snprintf(two, sizeof two, "%02X ", b);
    s += two;
  }
  if (!s.empty()) s.pop_back();
  return s;
}

TEST(StandinImage, HasTheControllerImageLayoutAndTheSameBytesEveryTime) {
  const std::string image = Generate();
  ASSERT_EQ(image.size(), 57653u);
  EXPECT_TRUE(Generate() == image);

  // Vectors: long jumps at 00 03 0B 13 1B 23, the reset one to B506; FF in between.
  EXPECT_EQ(Hex(image.substr(0, 0x40)),
            "02 B5 06 02 B7 A2 FF FF FF FF FF 02 B8 1C FF FF FF FF FF 02 B9 E4 FF FF FF FF FF 02 BA 30 FF FF "
            "FF FF FF 02 BB 58 FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF FF");
  // Signature field: "KVO4470-PD", 00 04, "0.04".
  EXPECT_EQ(Hex(image.substr(0x40, 16)), "4B 56 4F 34 34 37 30 2D 50 44 00 04 30 2E 30 34");
  // The body holds no blank-flash byte, up to the last one at E134.
  EXPECT_EQ(image.find('\xFF', 0x50), std::string::npos);
  EXPECT_EQ(Hex(image.substr(0xE130)), "13 96 C2 DE 80");
  EXPECT_EQ(Crc32(image), 0x1EA120C4u);

  // The launchers carry it unless the build was given a real image.
  if (PD_CARRIES_STANDIN_IMAGE) {
    std::ifstream carried(PD_CARRIED_IMAGE, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(carried), std::istreambuf_iterator<char>()) == image);
  }
}

}  // namespace
}  // namespace pd::test
