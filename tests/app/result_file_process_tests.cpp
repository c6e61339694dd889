// The simulated-bus flash tool as a process, writing its result files where they cannot be
// written: a verdict file of another user, and a file-size limit reached by the read-back or the
// verdict. Each run ends with the controller out of flash mode and reset, then the error and exit
// code 1; none passes for a success.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pd::test {
namespace {

#ifndef _WIN32

namespace fs = std::filesystem;

std::string SmallImage() {
  std::string image(8 * 1024, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 7 + 3);
  return image;
}

struct LimitedRun {
  int Status = 0;
  std::string Out;
  std::string Err;
  std::string Wire;  // the bench's transcript of the transfers
};

// Runs the simulated tool in `dir` with a file-size limit of `limit` bytes, as `ulimit -f` sets
// one. Its standard streams and the transcript (file descriptor 3) are pipes, which no file-size
// limit applies to.
LimitedRun RunWithFileSizeLimit(const TempDir& dir, const std::vector<std::string>& args, rlim_t limit) {
  dir.WriteFile("i2c-sim.ini", "[sim]\ntranscript = /dev/fd/3\n[controller I2C1]\n[device I2C1 0x40]\n");
  std::vector<std::string> argv{PD_TOOL_SIM_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  int pipes[3][2];
  for (auto& p : pipes) {
    if (::pipe(p) != 0) throw std::runtime_error("pipe failed");
  }
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    if (in < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    // Out of the way of 1 to 3 first: a pipe's own descriptor may be one of them.
    int ends[3];
    for (int i = 0; i < 3; ++i) ends[i] = ::fcntl(pipes[i][1], F_DUPFD, 10);
    for (auto& p : pipes) {
      ::close(p[0]);
      ::close(p[1]);
    }
    for (int i = 0; i < 3; ++i) {
      ::dup2(ends[i], i + 1);
      ::close(ends[i]);
    }
    // The signals as a shell leaves them for a program it starts.
    for (int s : {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGXFSZ}) ::signal(s, SIG_DFL);
    const rlimit fileSize{limit, limit};
    if (::setrlimit(RLIMIT_FSIZE, &fileSize) != 0) ::_exit(125);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
  LimitedRun run;
  std::string* into[3] = {&run.Out, &run.Err, &run.Wire};
  pollfd fds[3];
  for (int i = 0; i < 3; ++i) {
    ::close(pipes[i][1]);
    fds[i] = {pipes[i][0], POLLIN, 0};
  }
  int open = 3;
  while (open > 0) {
    if (::poll(fds, 3, -1) < 0) continue;
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        into[i]->append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  ::waitpid(pid, &run.Status, 0);
  return run;
}

// Whether the transcript shows flash mode left and then the controller reset, as its last transfers.
bool EndsLeftAndReset(const std::string& wire) {
  const std::size_t leave = wire.rfind(" W FF F8 00 00 ");
  const std::size_t reset = wire.rfind(" W FF D1 01 ");
  return leave != std::string::npos && reset != std::string::npos && leave < reset &&
         wire.find('\n', reset) == wire.size() - 1;
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// `ulimit -f` reached while the read-back writes its file: the write fails (the tool is not ended
// by SIGXFSZ), the reading stops, flash mode is left and the controller reset, then the error.
TEST(ResultFileLimits, FileSizeLimitDuringTheReadBack) {
  TempDir dir;
  const LimitedRun r = RunWithFileSizeLimit(dir, {"0x40", "1", "dump.bin", "8", "L"}, 2500);
  ASSERT_TRUE(WIFEXITED(r.Status)) << "ended by signal " << (WIFSIGNALED(r.Status) ? WTERMSIG(r.Status) : 0);
  EXPECT_EQ(WEXITSTATUS(r.Status), 1);
  // Blocks 1 and 2 whole, block 3 cut at the limit.
  EXPECT_EQ(r.Out, "Load Flash,Create Load.bin\nLoad     :\xDB\n");
  EXPECT_EQ(r.Err, "Error: Cannot write \"dump.bin\": File too large, while saving block 3 of 8; the file is incomplete\n");
  EXPECT_EQ(fs::file_size(dir / "dump.bin"), 2500u);
  EXPECT_TRUE(EndsLeftAndReset(r.Wire)) << r.Wire.substr(r.Wire.size() > 600 ? r.Wire.size() - 600 : 0);
  EXPECT_EQ(Count(r.Wire, " W FF FE 13 01 "), 12u);  // three blocks of four pages read, no more
}

// The limit reached by the verdict itself: the error after the reset, and no partial "PASS".
TEST(ResultFileLimits, FileSizeLimitAtTheVerdict) {
  TempDir dir;
  dir.WriteFile("fw.bin", SmallImage());
  const LimitedRun r = RunWithFileSizeLimit(dir, {"0x40", "1", "fw.bin", "W"}, 4);
  ASSERT_TRUE(WIFEXITED(r.Status)) << "ended by signal " << (WIFSIGNALED(r.Status) ? WTERMSIG(r.Status) : 0);
  EXPECT_EQ(WEXITSTATUS(r.Status), 1);
  EXPECT_NE(r.Out.find("Programming signature!!\nStart Reset!\nComplete!!\nUsed Time= "), std::string::npos) << r.Out;
  EXPECT_EQ(r.Err, "Start Flash\nError: Cannot write the verdict PASS to \"LogResult.txt\": File too large\n");
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "");
  EXPECT_TRUE(EndsLeftAndReset(r.Wire));
}

// A verdict file this user could not write at the end: an earlier PASS it cannot replace (left
// by a run as root, or read-only), or none in a folder it may not write in (run as nobody in a
// root-owned folder). The update is refused before anything is sent, and the folder stays as it
// was.
TEST(ResultFileLimits, VerdictFileThatCannotBeWrittenIsRefusedBeforeTheUpdate) {
  for (const bool earlierPass : {true, false}) {
    SCOPED_TRACE(earlierPass ? "an earlier PASS" : "no verdict file");
    TempDir dir;
    dir.WriteFile("fw.bin", SmallImage());
    dir.WriteFile("i2c-sim.ini", "[sim]\ntranscript = wire.log\n[controller I2C1]\n[device I2C1 0x40]\n");
    dir.WriteFile("wire.log", "");
    fs::permissions(dir / "wire.log", fs::perms::all);
    if (earlierPass) dir.WriteFile("LogResult.txt", "PASS\r\n");
    const fs::perms readOnly = fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read;
    const fs::perms folderReadOnly = readOnly | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    ProcessResult r;
    if (::geteuid() == 0) {
      // The superuser writes any file: run as nobody.
      if (!fs::exists("/usr/bin/setpriv")) GTEST_SKIP() << "running as root without setpriv";
      fs::permissions(dir.path(), earlierPass ? fs::perms::all : folderReadOnly | fs::perms::owner_write);
      r = RunProcess("/usr/bin/setpriv",
                     {"--reuid=65534", "--regid=65534", "--clear-groups", PD_TOOL_SIM_EXE, "0x40", "1", "fw.bin", "W"},
                     dir.path());
    } else {
      fs::permissions(earlierPass ? dir / "LogResult.txt" : dir.path(), earlierPass ? readOnly : folderReadOnly);
      r = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "1", "fw.bin", "W"}, dir.path());
      fs::permissions(dir.path(), fs::perms::owner_all, fs::perm_options::add);
    }
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "");
    EXPECT_EQ(r.Err,
              "Error: Cannot write the verdict file \"LogResult.txt\": Permission denied; nothing was sent to the "
              "controller\n");
    if (earlierPass) {
      EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");
    } else {
      EXPECT_FALSE(dir.Exists("LogResult.txt"));
    }
    EXPECT_EQ(dir.ReadFile("wire.log"), "");
  }
}

#endif

}  // namespace
}  // namespace pd::test
