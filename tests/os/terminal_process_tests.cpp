// The progress marks as the built flash tool writes them to a terminal (a pseudo-terminal opened
// here) and to a pipe, under a UTF-8 locale and under the C locale.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

struct TerminalRun {
  int ExitCode = -1;
  std::string Terminal;  // what reached the pseudo-terminal
  std::string Pipe;      // standard output, when it went to a pipe
};

// Everything readable from `fd` until its writers are gone (a pty master then answers EIO).
std::string Drain(int fd) {
  std::string bytes;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      bytes.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return bytes;
    }
  }
}

// Runs the tool in `cwd` with standard input, output and error on a new pseudo-terminal (no
// output processing, so the bytes arrive as written) and LC_ALL set to `locale`; with
// `outputToPipe` standard output goes to a pipe instead.
TerminalRun RunOnTerminal(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                          const char* locale, bool outputToPipe) {
  int pipeFds[2] = {-1, -1};
  if (outputToPipe && pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  termios raw{};
  cfmakeraw(&raw);
  int master = -1;
  const pid_t pid = forkpty(&master, nullptr, &raw, nullptr);
  if (pid < 0) throw std::runtime_error("forkpty failed");
  if (pid == 0) {
    if (outputToPipe) dup2(pipeFds[1], STDOUT_FILENO);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    setenv("LC_ALL", locale, 1);
    std::vector<char*> argv{const_cast<char*>(PD_TOOL_SIM_EXE)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(PD_TOOL_SIM_EXE, argv.data());
    _exit(127);
  }
  TerminalRun run;
  if (outputToPipe) {
    close(pipeFds[1]);
    run.Pipe = Drain(pipeFds[0]);
    close(pipeFds[0]);
  }
  run.Terminal = Drain(master);
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

TEST(TerminalProcess, MarksAreFullBlocksOnlyOnAUtf8Terminal) {
  const std::string block = "\xE2\x96\x88";
  const std::string byte = "\xDB";
  const struct {
    const char* locale;
    bool outputToPipe;
    std::string mark;
  } cases[] = {
      {"C.UTF-8", false, block},
      {"C", false, byte},
      {"C.UTF-8", true, byte},
      {"xx_NOWHERE.UTF-8", false, byte},  // a locale that is not installed reads as C
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.locale) + (c.outputToPipe ? ", to a pipe" : ", on the terminal"));
    TempDir dir;
    // Four blocks read back: a mark after the second and the fourth.
    const TerminalRun run = RunOnTerminal({"0x40", "1", "dump.bin", "4", "L"}, dir.path(), c.locale, c.outputToPipe);
    EXPECT_EQ(run.ExitCode, 0);
    const std::string out = "Load Flash,Create Load.bin\nLoad     :" + c.mark + c.mark + "\nComplete!!";
    EXPECT_EQ(c.outputToPipe ? run.Pipe : run.Terminal, out);
    if (c.outputToPipe) {
      EXPECT_EQ(run.Terminal, "");
    }
  }
}

}  // namespace
}  // namespace pd::test
