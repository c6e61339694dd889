// The PC's log of the package's runs and the recordings beside it: bounded, and never more than
// the newest recordings.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/fleet_files.h"
#include "launcher/package.h"
#include "tests/support/temp_dir.h"

namespace pd::launcher {
namespace {

namespace fs = std::filesystem;
using pd::test::TempDir;

// Appends a block; a rotation that failed is part of the reason.
bool AppendToLog(const fs::path& folder, std::string_view block, std::string& reason) {
  std::string rotation;
  const bool written = launcher::AppendToLog(folder, block, reason, rotation);
  if (!rotation.empty()) reason = "rotation: " + rotation;
  return written && rotation.empty();
}

std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FleetLog, BlocksAreAppendedAndTheLogStaysWithinItsLimitKeepingOneOlderLog) {
  TempDir dir;
  std::string reason;
  ASSERT_TRUE(AppendToLog(dir.path(), "first\n", reason)) << reason;
  ASSERT_TRUE(AppendToLog(dir.path(), "second\n", reason)) << reason;
  EXPECT_EQ(dir.ReadFile("pd-update.log"), "first\nsecond\n");

  // Blocks of 500 KB: two fit beside the first lines, a third would take the log past 1 MiB, so
  // the log moves to the older name and begins anew with it.
  const std::string block(500 * 1024, 'x');
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(AppendToLog(dir.path(), block, reason));
  EXPECT_EQ(fs::file_size(dir / "pd-update.log"), 13 + 2 * block.size());
  ASSERT_TRUE(AppendToLog(dir.path(), block, reason));
  EXPECT_EQ(fs::file_size(dir / "pd-update.log.1"), 13 + 2 * block.size());
  EXPECT_EQ(dir.ReadFile("pd-update.log.1").substr(0, 13), "first\nsecond\n");
  EXPECT_EQ(fs::file_size(dir / "pd-update.log"), block.size());
  // Once more: the older log is replaced, never more than two files, none above the limit.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(AppendToLog(dir.path(), block, reason));
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"pd-update.log", "pd-update.log.1"}));
  EXPECT_EQ(fs::file_size(dir / "pd-update.log.1"), 2 * block.size());
  EXPECT_EQ(fs::file_size(dir / "pd-update.log"), block.size());
  EXPECT_LE(fs::file_size(dir / "pd-update.log.1"), kLogLimit);
}

// The older log's name taken by a folder: the block still goes into the log, and the file that
// could not be made is named.
TEST(FleetLog, ARotationThatFailsStillAppendsAndNamesTheOlderLog) {
  TempDir dir;
  dir.WriteFile("pd-update.log", std::string(kLogLimit - 10, 'x'));
  fs::create_directory(dir / "pd-update.log.1");
  std::string reason, rotation;
  EXPECT_TRUE(launcher::AppendToLog(dir.path(), "=== the next block\n", reason, rotation)) << reason;
  EXPECT_EQ(rotation, "Cannot move the log to \"" + (dir / "pd-update.log.1").string() + "\": it is a folder");
  EXPECT_TRUE(dir.ReadFile("pd-update.log").ends_with("x=== the next block\n"));
  EXPECT_TRUE(fs::is_directory(dir / "pd-update.log.1"));
}

TEST(FleetLog, ALogThatCannotBeWrittenGivesTheReason) {
  TempDir dir;
  fs::create_directory(dir / "pd-update.log");  // a folder where the log belongs
  std::string reason;
  EXPECT_FALSE(AppendToLog(dir.path(), "block\n", reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_FALSE(AppendToLog(dir / "missing", "block\n", reason));
  EXPECT_FALSE(reason.empty());
#ifndef _WIN32
  // A block that meets a file-size limit part of the way is cut off again: whole blocks only.
  TempDir limited;
  ASSERT_TRUE(AppendToLog(limited.path(), "first block\n", reason));
  {
    struct rlimit old {};
    ::getrlimit(RLIMIT_FSIZE, &old);
    const auto ignored = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    small.rlim_cur = 1024;
    ::setrlimit(RLIMIT_FSIZE, &small);
    EXPECT_FALSE(AppendToLog(limited.path(), std::string(4096, 'x'), reason));
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, ignored);
  }
  EXPECT_EQ(limited.ReadFile("pd-update.log"), "first block\n");

  // A FIFO where the log belongs is refused at once: opening it to write would wait for a reader
  // that never comes, and the launcher holds the stop requests meanwhile.
  TempDir fifo;
  ASSERT_EQ(::mkfifo((fifo / "pd-update.log").c_str(), 0600), 0);
  EXPECT_FALSE(AppendToLog(fifo.path(), "block\n", reason));
  EXPECT_EQ(reason, "not a regular file");
#endif
}

TEST(FleetRecordings, EachRunGetsANewFileAndTheNewestTenStay) {
  TempDir dir;
  dir.WriteFile("notes.rec", "not a recording of ours");
  std::string reason;
  std::vector<std::string> made;
  for (int i = 0; i < 12; ++i) {
    const std::string stamp = "2026-12-16T10:00:" + std::to_string(10 + i) + "Z";
    const auto file = NewRecording(dir.path(), stamp, reason);
    ASSERT_TRUE(file) << reason;
    EXPECT_TRUE(fs::is_empty(*file));
    made.push_back(file->filename().string());
  }
  EXPECT_EQ(made[0], "pd-update-20261216T100010Z.rec");
  // Two runs within one second get two files; the later one counts as newer.
  dir.WriteFile(made[11], "a run's transfers");
  const auto again = NewRecording(dir.path(), "2026-12-16T10:00:21Z", reason);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->filename().string(), "pd-update-20261216T100021Z-2.rec");
  EXPECT_EQ(dir.ReadFile(made[11]), "a run's transfers");

  std::vector<std::string> expected(made.begin() + 3, made.end());
  expected.push_back("pd-update-20261216T100021Z-2.rec");
  expected.push_back("notes.rec");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir.path()), expected);

  EXPECT_FALSE(NewRecording(dir / "missing", "2026-12-16T10:00:30Z", reason));
  EXPECT_FALSE(reason.empty());
}

// A PC whose clock once ran ahead left recordings stamped in the future: what counts is the files'
// own times, and this run's recording always stays. Names of another making are never removed.
TEST(FleetRecordings, TheNewestByTheirFilesTimesStayAndOnlyThePackagesOwnGo) {
  TempDir dir;
  const auto now = fs::file_time_type::clock::now();
  std::vector<std::string> ahead;
  for (int i = 0; i < 10; ++i) {
    const std::string name = "pd-update-202701" + std::to_string(10 + i) + "T000000Z.rec";
    dir.WriteFile(name, "an older run");
    fs::last_write_time(dir / name, now - std::chrono::hours(24 * (20 - i)));
    ahead.push_back(name);
  }
  for (const char* other : {"pd-update-1.rec", "pd-update-20261216T100010Z-01.rec", "pd-update-20261216T1000Z.rec",
                            "pd-update-20261216T100010Z-1.rec"}) {
    dir.WriteFile(other, "not the package's");
    fs::last_write_time(dir / other, now - std::chrono::hours(24 * 100));
  }
  std::string reason;
  const auto made = NewRecording(dir.path(), "2026-12-16T10:00:10Z", reason);
  ASSERT_TRUE(made) << reason;
  EXPECT_EQ(made->filename().string(), "pd-update-20261216T100010Z.rec");
  std::vector<std::string> expected(ahead.begin() + 1, ahead.end());
  for (const char* kept : {"pd-update-1.rec", "pd-update-20261216T100010Z-01.rec", "pd-update-20261216T1000Z.rec",
                           "pd-update-20261216T100010Z-1.rec", "pd-update-20261216T100010Z.rec"})
    expected.push_back(kept);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Names(dir.path()), expected);
}

TEST(FleetRecordings, NamesOfThePackagesOwnMaking) {
  for (const char* name : {"pd-update-20261216T185302Z.rec", "pd-update-20261216T185302Z-2.rec",
                           "pd-update-20261216T185302Z-17.rec"})
    EXPECT_TRUE(IsRecordingName(name)) << name;
  for (const char* name : {"pd-update-1.rec", "pd-update-20261216T185302Z-1.rec", "pd-update-20261216T185302Z-02.rec",
                           "pd-update-20261216T185302.rec", "pd-update-20261216T185302Z-.rec",
                           "pd-update-2026121XT185302Z.rec", "pd-update-20261216T185302Z.rec.bak",
                           "pd-update-20261216T185302Zx.rec"})
    EXPECT_FALSE(IsRecordingName(name)) << name;
}

}  // namespace
}  // namespace pd::launcher
