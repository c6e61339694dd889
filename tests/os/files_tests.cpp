#include <gtest/gtest.h>

#include <filesystem>

#include "flashtool/os/files.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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

TEST(WorkingFolder, FilesForWritingGiveTheReasonTheyCannotBeWritten) {
  test::TempDir dir;
  WorkingFolder folder(dir.path());
  std::string reason;
  OutputFile file = folder.Create("none/Load.bin", reason);
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(reason, "No such file or directory");
  ASSERT_TRUE(folder.MakeFolder("folder.bin"));
  EXPECT_FALSE(folder.Create("folder.bin", reason).IsOpen());
  EXPECT_EQ(reason, "not a regular file");
  reason.clear();
  EXPECT_FALSE(folder.Write("folder.bin", "x", &reason));
  EXPECT_EQ(reason, "not a regular file");
  EXPECT_EQ(folder.WhyNotWritable("folder.bin"), "not a regular file");

  // A name with no file, and a regular file, can be written; looking leaves the file as it was.
  EXPECT_EQ(folder.WhyNotWritable("LogResult.txt"), std::nullopt);
  EXPECT_FALSE(dir.Exists("LogResult.txt"));
  // No file, in a folder that cannot take one: said before, not found at the write.
  EXPECT_EQ(folder.WhyNotWritable("none/LogResult.txt"), "No such file or directory");
  EXPECT_FALSE(dir.Exists("none"));
  dir.WriteFile("LogResult.txt", "PASS\r\n");
  EXPECT_EQ(folder.WhyNotWritable("LogResult.txt"), std::nullopt);
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");

  // Created empty, then appended to block by block.
  dir.WriteFile("dump.bin", "older and longer content");
  file = folder.Create("dump.bin", reason);
  ASSERT_TRUE(file.IsOpen()) << reason;
  EXPECT_EQ(dir.ReadFile("dump.bin"), "");
  EXPECT_TRUE(file.Append("abc", reason));
  EXPECT_EQ(dir.ReadFile("dump.bin"), "abc");
  EXPECT_TRUE(file.Append(std::string(5000, 'z'), reason));
  EXPECT_TRUE(file.Close(reason));
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(dir.ReadFile("dump.bin"), "abc" + std::string(5000, 'z'));
}

#ifndef _WIN32
// A FIFO or a device under a name where a regular file is expected is never opened: opening one
// has effects of its own (a FIFO's writer is let through, a terminal can become the process's
// controlling terminal, some devices act on being opened). inotify shows every open of the node.
TEST(WorkingFolder, NodesThatAreNoRegularFileAreNeverOpened) {
  test::TempDir dir;
  WorkingFolder folder(dir.path());
  ASSERT_EQ(::mkfifo((dir / "fifo.ini").c_str(), 0600), 0);
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(terminal, 0);
  ASSERT_EQ(::grantpt(terminal), 0);
  ASSERT_EQ(::unlockpt(terminal), 0);
  const std::string terminalName = ::ptsname(terminal);
  std::filesystem::create_symlink(terminalName, dir / "terminal.ini");

  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (dir / "fifo.ini").c_str(), IN_OPEN), 0);
  ASSERT_GE(::inotify_add_watch(watch, terminalName.c_str(), IN_OPEN), 0);

  for (const char* name : {"fifo.ini", "terminal.ini"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(folder.Read(name, 100), std::nullopt);
    EXPECT_EQ(folder.RegularFileSize(name), std::nullopt);
    EXPECT_EQ(folder.WhyNotWritable(name), "not a regular file");
    std::string reason;
    EXPECT_FALSE(folder.Create(name, reason).IsOpen());
    EXPECT_EQ(reason, "not a regular file");
    EXPECT_FALSE(folder.Write(name, "x"));
  }
  pollfd ready{watch, POLLIN, 0};
  EXPECT_EQ(::poll(&ready, 1, 0), 0) << "a node was opened";
  ::close(watch);
  ::close(terminal);
}
#endif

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
