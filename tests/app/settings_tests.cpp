// Settings files and the output-folder step, on real temporary folders.
#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <functional>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "flashtool/app/settings.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

std::string Nul(const char* before, const char* after) { return std::string(before) + '\0' + after; }

TEST(Settings, EchoAndSwitches) {
  struct Row {
    const char* name;
    const char* pdcheck;  // nullptr: no file
    const char* dummy;    // nullptr: no file
    std::string echo;
    bool checkPd, fwVerStyle, reDriverSet;
    std::uint8_t dummyByte;
  };
  const std::string noEcho;
  const std::vector<Row> rows = {
      {"no files", nullptr, nullptr, noEcho, false, false, false, 0x00},
      {"launcher's files", "0\r\n0\r\n0", "1",
       "CheckPD= 0\nFwVer Style= 0,0=DEC,1=HEX \nReDriver Set= 0\nDummy Byte= ff\n", false, false, false, 0xFF},
      {"single line 1", "1", nullptr,
       "CheckPD= 1\n" + Nul("FwVer Style= ", ",0=DEC,1=HEX \n") + Nul("ReDriver Set= ", "\n"), true, false, false, 0},
      {"all on, CR LF", "1\r\n1\r\n1\r\n", nullptr, "CheckPD= 1\nFwVer Style= 1,0=DEC,1=HEX \nReDriver Set= 1\n", true,
       true, true, 0},
      {"LF only, only first char counts", "10\n 1\nx1\n", nullptr,
       "CheckPD= 1\nFwVer Style=  ,0=DEC,1=HEX \nReDriver Set= x\n", true, false, false, 0},
      {"empty file", "", nullptr,
       Nul("CheckPD= ", "\n") + Nul("FwVer Style= ", ",0=DEC,1=HEX \n") + Nul("ReDriver Set= ", "\n"), false, false,
       false, 0},
      {"empty middle line", "1\r\n\r\n1", nullptr,
       "CheckPD= 1\n" + Nul("FwVer Style= ", ",0=DEC,1=HEX \n") + "ReDriver Set= 1\n", true, false, true, 0},
      {"dummy 0", nullptr, "0", "Dummy Byte= 0\n", false, false, false, 0x00},
      {"dummy 2", nullptr, "2", "Dummy Byte= 0\n", false, false, false, 0x00},
      {"dummy empty", nullptr, "", "Dummy Byte= 0\n", false, false, false, 0x00},
      {"dummy 10", nullptr, "10", "Dummy Byte= ff\n", false, false, false, 0xFF},
  };
  for (const Row& row : rows) {
    TempDir dir;
    if (row.pdcheck) dir.WriteFile("PDcheck.ini", row.pdcheck);
    if (row.dummy) dir.WriteFile("dummyByte.ini", row.dummy);
    CapturingConsole console;
    ToolSettings s = LoadSettings(WorkingFolder(dir.path()), console);
    EXPECT_EQ(console.out, row.echo) << row.name;
    EXPECT_EQ(console.err, "") << row.name;
    EXPECT_EQ(s.CheckPD, row.checkPd) << row.name;
    EXPECT_EQ(s.FwVerStyle, row.fwVerStyle) << row.name;
    EXPECT_EQ(s.ReDriverSet, row.reDriverSet) << row.name;
    EXPECT_EQ(s.DummyByte, row.dummyByte) << row.name;
    EXPECT_EQ(s.OutputPath, "") << row.name;
  }
}

// A settings name taken by a folder is a file that cannot be read: no echo, start values, no error.
TEST(Settings, FoldersInPlaceOfTheFilesAreIgnored) {
  TempDir dir;
  for (const char* name : {"PDcheck.ini", "dummyByte.ini", "OutputPath.ini"}) {
    std::filesystem::create_directory(dir / name);
  }
  CapturingConsole console;
  ToolSettings s = LoadSettings(WorkingFolder(dir.path()), console);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "");
  EXPECT_FALSE(s.CheckPD);
  EXPECT_FALSE(s.FwVerStyle);
  EXPECT_FALSE(s.ReDriverSet);
  EXPECT_EQ(s.DummyByte, 0x00);
  EXPECT_EQ(s.OutputPath, "");
}

#ifndef _WIN32
// Only regular files are read, and only as much as the settings use: a FIFO would block the
// open, /dev/zero never ends, and a huge file would be taken into memory whole.
TEST(Settings, OnlyRegularFilesAndOnlyWhatIsUsed) {
  struct Row {
    const char* name;
    std::function<void(const TempDir&)> make;
    std::string echo;
  };
  const auto fifo = [](const char* file) {
    return [file](const TempDir& dir) { ASSERT_EQ(::mkfifo((dir / file).c_str(), 0600), 0); };
  };
  const auto zero = [](const char* file) {
    return [file](const TempDir& dir) { std::filesystem::create_symlink("/dev/zero", dir / file); };
  };
  // 1 GB, sparse: it takes no room on disk, but a whole read would take 1 GB of memory.
  const auto huge = [](const char* file, const char* start) {
    return [file, start](const TempDir& dir) {
      dir.WriteFile(file, start);
      std::filesystem::resize_file(dir / file, std::uintmax_t{1} << 30);
    };
  };
  const std::vector<Row> rows = {
      {"FIFO PDcheck.ini", fifo("PDcheck.ini"), ""},
      {"FIFO dummyByte.ini", fifo("dummyByte.ini"), ""},
      {"FIFO OutputPath.ini", fifo("OutputPath.ini"), ""},
      {"/dev/zero PDcheck.ini", zero("PDcheck.ini"), ""},
      {"/dev/zero dummyByte.ini", zero("dummyByte.ini"), ""},
      {"/dev/zero OutputPath.ini", zero("OutputPath.ini"), ""},
      {"1 GB PDcheck.ini", huge("PDcheck.ini", "1\n0\n1\n"),
       "CheckPD= 1\nFwVer Style= 0,0=DEC,1=HEX \nReDriver Set= 1\n"},
      {"1 GB dummyByte.ini", huge("dummyByte.ini", "1"), "Dummy Byte= ff\n"},
      // The first line has no end within what is read: it stops at the read limit.
      {"1 GB OutputPath.ini", huge("OutputPath.ini", "out/"), "length: 65536\n"},
  };
  for (const Row& row : rows) {
    TempDir dir;
    row.make(dir);
    CapturingConsole console;
    const ToolSettings s = LoadSettings(WorkingFolder(dir.path()), console);
    EXPECT_EQ(console.out, row.echo) << row.name;
    EXPECT_EQ(console.err, "") << row.name;
    EXPECT_LE(s.OutputPath.size(), 65536u) << row.name;
  }
}
#endif

TEST(Settings, OutputPathMakesMissingFolders) {
  TempDir dir;
  dir.WriteFile("OutputPath.ini", "out/sub/\r\nignored/\r\n");
  CapturingConsole console;
  ToolSettings s = LoadSettings(WorkingFolder(dir.path()), console);
  EXPECT_EQ(s.OutputPath, "out/sub/");
  EXPECT_EQ(console.out, "length: 8\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out"));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "out" / "sub"));
  EXPECT_FALSE(dir.Exists("ignored"));

  // A second run finds them and says so; the part after the last separator is no folder.
  CapturingConsole again;
  PrepareOutputFolder(WorkingFolder(dir.path()), again, "out/sub/name");
  EXPECT_EQ(again.out, "length: 12\nfolderout/exist.\nfolderout/sub/exist.\n");
  EXPECT_FALSE(dir.Exists("out/sub/name"));
}

TEST(Settings, OutputPathEmptyOrWithoutSeparator) {
  TempDir dir;
  dir.WriteFile("OutputPath.ini", "\nsecond/\n");
  CapturingConsole console;
  ToolSettings s = LoadSettings(WorkingFolder(dir.path()), console);
  EXPECT_EQ(s.OutputPath, "");
  EXPECT_EQ(console.out, "length: 0\n");
  EXPECT_FALSE(dir.Exists("second"));

  CapturingConsole plain;
  PrepareOutputFolder(WorkingFolder(dir.path()), plain, "Data");
  EXPECT_EQ(plain.out, "length: 4\n");
  EXPECT_FALSE(dir.Exists("Data"));
}

TEST(Settings, OutputPathAbsoluteReportsExistingPrefixes) {
  TempDir dir;
  const std::string base = dir.path().string();
  const std::string path = base + "/new/";
  CapturingConsole console;
  PrepareOutputFolder(WorkingFolder(dir.path()), console, path);
  // Every existing folder on the way is reported, the missing one is made.
  std::string expected = "length: " + std::to_string(path.size()) + "\n";
  for (std::size_t i = 0; i < base.size(); ++i) {
#ifdef _WIN32
    const bool separator = base[i] == '/' || base[i] == '\\';
#else
    const bool separator = base[i] == '/';
#endif
    if (separator) expected += "folder" + base.substr(0, i + 1) + "exist.\n";
  }
  expected += "folder" + base + "/exist.\n";
  EXPECT_EQ(console.out, expected);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "new"));
}

// A path of 256 characters or more is walked whole: nothing is cut off at a fixed length.
TEST(Settings, LongOutputPathIsNotTruncated) {
  TempDir dir;
  std::string path;
  for (int i = 0; i < 40; ++i) path += "dir" + std::to_string(i % 10) + "_/";  // 40 levels, 240 chars
  path += std::string(60, 'x') + "/";                                         // 301 chars in all
  ASSERT_GE(path.size(), 256u);
  CapturingConsole console;
  PrepareOutputFolder(WorkingFolder(dir.path()), console, path);
  EXPECT_EQ(console.out, "length: " + std::to_string(path.size()) + "\n");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / path));
}

#ifndef _WIN32
// 20,000 levels of 250-character names (5 MB): the walk ends at the longest path name the system
// takes (16 levels here), without a message, rather than trying every one of the 20,000 prefixes.
TEST(Settings, OutputPathBeyondTheSystemsLimit) {
  TempDir dir;
  const std::string name(250, 'a');
  std::string path;
  for (int i = 0; i < 20000; ++i) path += name + "/";
  CapturingConsole console;
  const auto start = std::chrono::steady_clock::now();
  PrepareOutputFolder(WorkingFolder(dir.path()), console, path);
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(console.out, "length: 5020000\n");
  EXPECT_EQ(console.err, "");
  std::filesystem::path deepest = dir.path();
  for (int i = 0; i < 16; ++i) deepest /= name;
  EXPECT_TRUE(std::filesystem::is_directory(deepest));
  std::error_code tooLong;
  EXPECT_FALSE(std::filesystem::exists(deepest / name, tooLong));
  // Milliseconds; trying every prefix took tens of seconds.
  EXPECT_LT(seconds, 2.0);
}
#endif

// A folder that cannot be made is not reported.
TEST(Settings, FolderThatCannotBeMadeIsSilent) {
  TempDir dir;
  dir.WriteFile("file", "x");
  CapturingConsole console;
  PrepareOutputFolder(WorkingFolder(dir.path()), console, "file/sub/");
  // "file/" names no folder, so it counts as missing; making it fails, and so does "file/sub/".
  EXPECT_EQ(console.out.substr(0, 10), "length: 9\n");
  EXPECT_EQ(console.err, "");
  EXPECT_FALSE(std::filesystem::is_directory(dir / "file"));
}

}  // namespace
}  // namespace pd::test
