#include <gtest/gtest.h>

#include "flashtool/os/files.h"
#include "tests/support/temp_dir.h"

namespace pd {
namespace {

TEST(WorkingFolder, NamesWithATrailingSeparatorMakeAndFindFolders) {
  test::TempDir dir;
  WorkingFolder folder(dir.path());
  EXPECT_FALSE(folder.Exists("out/"));
  EXPECT_TRUE(folder.MakeFolder("out/"));
  EXPECT_TRUE(folder.Exists("out/"));
  EXPECT_TRUE(folder.Exists("out"));
  EXPECT_TRUE(folder.MakeFolder("out/sub/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "sub"));
  // Made twice: the second call fails and changes nothing.
  EXPECT_FALSE(folder.MakeFolder("out/"));
  // The parent must exist.
  EXPECT_FALSE(folder.MakeFolder("none/sub/"));
  EXPECT_FALSE(folder.Exists("none/"));
}

TEST(WorkingFolder, FilesAreReadAndWrittenAsBytes) {
  test::TempDir dir;
  WorkingFolder folder(dir.path());
  const std::string bytes("1\r\n0\n\x1A\xDB\0end", 11);
  ASSERT_TRUE(folder.Write("data.bin", bytes));
  EXPECT_EQ(dir.ReadFile("data.bin"), bytes);
  EXPECT_EQ(folder.Read("data.bin", 100), bytes);
  ASSERT_TRUE(folder.Write("data.bin", "x"));
  EXPECT_EQ(dir.ReadFile("data.bin"), "x");
  EXPECT_EQ(folder.Read("missing.ini", 100), std::nullopt);
  // A folder under a file's name opens but cannot be read: nothing, not an exception.
  ASSERT_TRUE(folder.MakeFolder("folder.ini"));
  EXPECT_EQ(folder.Read("folder.ini", 100), std::nullopt);
  EXPECT_TRUE(folder.Remove("data.bin"));
  EXPECT_FALSE(folder.Exists("data.bin"));
}

TEST(WorkingFolder, NonAsciiNamesAreUtf8) {
  test::TempDir dir;
  WorkingFolder folder(dir.path());
  ASSERT_TRUE(folder.Write("caf\xC3\xA9.bin", "z"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / std::filesystem::path(u8"caf\u00e9.bin")));
  EXPECT_TRUE(folder.MakeFolder("\xE6\x97\xA5\xE8\xAA\x8C/"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / std::filesystem::path(u8"\u65e5\u8a8c")));
}

#ifdef _WIN32
TEST(WorkingFolder, WindowsTakesBackslashesAndDriveRoots) {
  test::TempDir dir;
  WorkingFolder folder(dir.path());
  EXPECT_TRUE(folder.MakeFolder("out\\"));
  EXPECT_TRUE(folder.MakeFolder("out\\sub\\"));
  EXPECT_TRUE(folder.Exists("out\\sub\\"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "sub"));
  EXPECT_TRUE(folder.Exists("C:\\"));
  // Names are compared without regard to case.
  EXPECT_TRUE(folder.Exists("OUT\\SUB\\"));
}
#endif

}  // namespace
}  // namespace pd
