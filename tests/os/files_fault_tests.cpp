// The files layer when the system refuses the calls that keep its promises: a descriptor that
// cannot be made to wait again after its open, a file that cannot be cut back after a write that
// did not all reach it. The calls fail through a seccomp filter in a child process; the writes
// fail at a file-size limit.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cerrno>
#include <fcntl.h>

#include "flashtool/os/files.h"
#include "tests/support/failing_call.h"
#include "tests/support/temp_dir.h"

namespace pd {
namespace {

// A write that stops at `limit` bytes of file size (SIGXFSZ ignored, as the tool does).
void LimitFileSize(rlim_t limit) {
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit fileSize{};
  ::getrlimit(RLIMIT_FSIZE, &fileSize);
  fileSize.rlim_cur = limit;  // the soft limit alone, so that it can be raised again
  ::setrlimit(RLIMIT_FSIZE, &fileSize);
}

// A second argument ftruncate is never given here: the filter is in place and fails nothing.
constexpr unsigned kNever = 0x7fffffffu;

TEST(FilesFaults, AWriteThatFailsAndCannotBeCutBackSaysSo) {
  struct Case {
    const char* name;
    bool cutFails;  // every ftruncate fails; otherwise the filter fails nothing
    std::string said;
    const char* verdictLeft;
    const char* logLeft;
  };
  const std::string cutFails = "File too large, and the part written could not be removed: Input/output error";
  for (const Case& c : {
           Case{"cut back", false, "File too large|File too large", "", "line1\n"},
           Case{"cut fails", true, cutFails + "|" + cutFails, "PASS", "line1\nline"},
       }) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.WriteFile("log.txt", "line1\n");
    const std::optional<unsigned> which = c.cutFails ? std::nullopt : std::optional<unsigned>(kNever);
    const std::string said = test::InChildWithFailingCall(SYS_ftruncate, which, EIO, [&] {
      const WorkingFolder folder(dir.path());
      // Four bytes fit: "PASS" of "PASS\r\n" would stand alone.
      LimitFileSize(4);
      std::string verdict;
      const bool written = folder.Write("LogResult.txt", "PASS\r\n", &verdict);
      // Ten bytes fit: the log's line and four bytes of the next.
      LimitFileSize(10);
      std::string appended;
      OutputFile log = folder.OpenForAppending("log.txt", appended);
      const bool whole = log.IsOpen() && log.AppendWhole("line2 is longer\n", appended);
      return std::string(written ? "written" : verdict) + "|" + (whole ? "whole" : appended);
    });
    if (said == test::kNoSeccomp) GTEST_SKIP() << said;
    EXPECT_EQ(said, c.said);
    EXPECT_EQ(dir.ReadFile("LogResult.txt"), c.verdictLeft);
    EXPECT_EQ(dir.ReadFile("log.txt"), c.logLeft);
  }
}

// A file opened without waiting (against a FIFO put under its name) that cannot be set to wait
// again is not used: its reads and writes could fail halfway for a file system that honours the
// flag.
TEST(FilesFaults, AFileThatCannotBeSetToWaitIsNotUsed) {
  test::TempDir dir;
  dir.WriteFile("data.ini", "1\r\n");
  dir.WriteFile("LogResult.txt", "PASS\r\n");
  const std::string said = test::InChildWithFailingCall(SYS_fcntl, F_SETFL, EIO, [&] {
    const WorkingFolder folder(dir.path());
    std::string created, written, appended;
    const bool open = folder.Create("dump.bin", created).IsOpen();
    const bool wrote = folder.Write("Fwver.txt", "0003", &written);
    const bool appendOpen = folder.OpenForAppending("LogResult.txt", appended).IsOpen();
    const bool read = folder.Read("data.ini", 100).has_value();
    const bool whole = folder.ReadWhole("data.ini", 100).has_value();
    return std::string(open ? "open" : created) + "|" + (wrote ? "written" : written) + "|" +
           (appendOpen ? "open" : appended) + "|" + (read ? "read" : "none") + "|" + (whole ? "read" : "none");
  });
  if (said == test::kNoSeccomp) GTEST_SKIP() << said;
  EXPECT_EQ(said, "Input/output error|Input/output error|Input/output error|none|none");
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");
}

}  // namespace
}  // namespace pd
