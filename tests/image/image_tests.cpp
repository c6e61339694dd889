// Reading the firmware image into the buffer: padding to whole blocks, the signature field set
// aside, and the files that cannot be programmed.
#include <gtest/gtest.h>

#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "flashtool/image/firmware_image.h"
#include "tests/support/capturing_console.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"

namespace pd::test {
namespace {

// Bytes with a recognisable pattern from the first on, no vectors; the signature field as in the
// package's image.
std::string MakeImage(std::size_t length) {
  ImageLayout layout;
  layout.length = length;
  layout.vectors.clear();
  layout.bodyFrom = 0;
  layout.body = [](std::size_t i) { return static_cast<std::uint8_t>((i * 7 + 3) & 0xFF); };
  return AsText(TestImage(layout));
}

TEST(FirmwareImage, PaddingAndSignature) {
  struct Row {
    std::size_t length;
    std::size_t padded;
  };
  for (const Row& row : std::vector<Row>{{57653, 58368}, {1024, 1024}, {2048, 2048}, {1025, 2048}, {1, 1024},
                                         {0x4F, 1024}, {0x50, 1024}, {0x45, 1024}}) {
    TempDir dir;
    const std::string file = MakeImage(row.length);
    dir.WriteFile("fw.bin", file);
    FirmwareBuffer buffer;
    CapturingConsole console;
    ASSERT_TRUE(ReadFirmwareImage(WorkingFolder(dir.path()), "fw.bin", buffer, console)) << row.length;
    EXPECT_EQ(console.err, "");
    ASSERT_EQ(buffer.Bytes.size(), row.padded) << row.length;
    EXPECT_EQ(buffer.PaddedLength(), static_cast<std::int32_t>(row.padded));
    EXPECT_EQ(buffer.BlockCount(), static_cast<std::int32_t>(row.padded / 1024));
    for (std::size_t i = 0; i < row.padded; ++i) {
      const bool field = i >= 0x40 && i < 0x50;
      const std::uint8_t expected = (field || i >= row.length) ? 0xFF : static_cast<std::uint8_t>(file[i]);
      ASSERT_EQ(buffer.Bytes[i], expected) << "length " << row.length << " byte " << i;
    }
    for (std::size_t i = 0; i < 16; ++i) {
      const std::uint8_t expected = 0x40 + i < row.length ? static_cast<std::uint8_t>(file[0x40 + i]) : 0xFF;
      EXPECT_EQ(buffer.Signature[i], expected) << "length " << row.length << " signature byte " << i;
    }
  }
}

TEST(FirmwareImage, PackageSignatureFieldSetAside) {
  TempDir dir;
  dir.WriteFile("fw.bin", MakeImage(57653));
  FirmwareBuffer buffer;
  CapturingConsole console;
  ASSERT_TRUE(ReadFirmwareImage(WorkingFolder(dir.path()), "fw.bin", buffer, console));
  const std::array<std::uint8_t, 16> expected{'K', 'V', 'O', '4', '4', '7', '0', '-', 'P', 'D', 0x00, 0x04, '0', '.', '0', '4'};
  EXPECT_EQ(buffer.Signature, expected);
}

TEST(FirmwareImage, RefusedFilesLeaveBufferAsItWas) {
  struct Row {
    const char* name;
    bool create;
    std::string err;
  };
  for (const Row& row : std::vector<Row>{{"missing.bin", false, "open Bin file fail\n\n"},
                                         {"empty.bin", true, "Bin file is empty\n\n"},
                                         {"folder", false, "open Bin file fail\n\n"}}) {
    TempDir dir;
    if (row.create) dir.WriteFile(row.name, "");
    std::filesystem::create_directory(dir / "folder");
    FirmwareBuffer buffer;
    buffer.Bytes.assign(1024, 0x5A);
    CapturingConsole console;
    EXPECT_FALSE(ReadFirmwareImage(WorkingFolder(dir.path()), row.name, buffer, console)) << row.name;
    EXPECT_EQ(console.err, row.err) << row.name;
    EXPECT_EQ(console.out, "") << row.name;
    EXPECT_EQ(buffer.Bytes, std::vector<std::uint8_t>(1024, 0x5A)) << row.name;
  }
}

#ifndef _WIN32
// Kind and size are checked before anything is read: a FIFO would block (with the connection
// open), /dev/zero never ends, and a file larger than any chip's flash is not taken in.
TEST(FirmwareImage, KindAndSizeCheckedBeforeReading) {
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string err;
  };
  const auto sparse = [](std::uintmax_t size) {
    return [size](const TempDir& dir) {
      dir.WriteFile("fw.bin", "");
      std::filesystem::resize_file(dir / "fw.bin", size);
    };
  };
  const std::vector<Row> rows = {
      {"FIFO", [](const TempDir& dir) { ASSERT_EQ(::mkfifo((dir / "fw.bin").c_str(), 0600), 0); },
       "open Bin file fail\n\n"},
      {"/dev/zero", [](const TempDir& dir) { std::filesystem::create_symlink("/dev/zero", dir / "fw.bin"); },
       "open Bin file fail\n\n"},
      {"1 GB sparse", sparse(std::uintmax_t{1} << 30), "Bin file is too large\n\n"},
      {"16 MB + 1", sparse((std::uintmax_t{1} << 24) + 1), "Bin file is too large\n\n"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    row.make(dir);
    FirmwareBuffer buffer;
    CapturingConsole console;
    EXPECT_FALSE(ReadFirmwareImage(WorkingFolder(dir.path()), "fw.bin", buffer, console)) << row.name;
    EXPECT_EQ(console.err, row.err) << row.name;
    EXPECT_TRUE(buffer.Bytes.empty()) << row.name;
  }
  // 16 MB, what the 3-byte address form reaches, is taken.
  TempDir dir;
  sparse(std::uintmax_t{1} << 24)(dir);
  FirmwareBuffer buffer;
  CapturingConsole console;
  EXPECT_TRUE(ReadFirmwareImage(WorkingFolder(dir.path()), "fw.bin", buffer, console));
  EXPECT_EQ(buffer.BlockCount(), 16384);
}

// A file that delivers fewer bytes than the size its opening gave, as an image cut while it is
// read does, is refused: padded with FF, it would be programmed, verified and signed truncated.
// A sysfs attribute does so every time (its size is a page, its text a few bytes).
TEST(FirmwareImage, FewerBytesThanItsSizeAreRefused) {
  const std::filesystem::path attribute = "/sys/devices/system/cpu/online";
  std::error_code ec;
  if (!std::filesystem::is_regular_file(attribute, ec) || std::filesystem::file_size(attribute, ec) <= 64) {
    GTEST_SKIP() << attribute << " is no sysfs attribute here";
  }
  TempDir dir;
  std::filesystem::create_symlink(attribute, dir / "fw.bin");
  FirmwareBuffer buffer;
  buffer.Bytes.assign(1024, 0x5A);
  CapturingConsole console;
  EXPECT_FALSE(ReadFirmwareImage(WorkingFolder(dir.path()), "fw.bin", buffer, console));
  EXPECT_EQ(console.err, "Bin file gave fewer bytes than its size\n\n");
  EXPECT_EQ(buffer.Bytes, std::vector<std::uint8_t>(1024, 0x5A));
}
#endif

}  // namespace
}  // namespace pd::test
