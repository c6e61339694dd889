// The simulated-bus flash tool as a process in a hostile world: a console that goes away,
// requests to stop that arrive while the controller is out of TCPC mode (real signals, on the
// bench's real-time clock, so the update is still running when they come), endless input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pd::test {
namespace {

// A small image: the update takes a moment on the real-time clock, not the package's seconds.
std::string SmallImage() {
  std::string image(8 * 1024, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>(i * 13 + 1);
  return image;
}

// A folder for an update that a stop request surely reaches in flash mode: the image, and a bench
// on the real-time clock with a slow erase that keeps a transcript.
void PrepareSlowUpdate(const TempDir& dir) {
  dir.WriteFile("fw.bin", SmallImage());
  dir.WriteFile("i2c-sim.ini",
                "[sim]\nclock = real\ntranscript = wire.log\n[controller I2C1]\n[device I2C1 0x40]\nerase-ms = 1500\n");
}

// Waits until the tool has printed that the erase started.
void AwaitErase(const TempDir& dir) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (dir.ReadFile("stdout").find("Start Erase All!") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The erase was under way when the request came, and the update ran on to its end: verdict
// written, and on the wire flash mode left, then the controller reset.
void ExpectUpdateRanToItsEnd(const TempDir& dir) {
  const std::string out = dir.ReadFile("stdout");
  EXPECT_NE(out.find("Start Erase All!\nErase All OK!\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Programming signature!!\nStart Reset!\nComplete!!\nUsed Time="), std::string::npos) << out;
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");
  const std::string wire = dir.ReadFile("wire.log");
  const std::size_t leave = wire.find(" W FF F8 00 00 ");
  ASSERT_NE(leave, std::string::npos) << wire.substr(wire.size() > 400 ? wire.size() - 400 : 0);
  EXPECT_NE(wire.find(" W FF D1 01 ", leave), std::string::npos);
}

#ifdef _WIN32

// This process's own answer to the control events it sends to the tool: ignore them. (A handler,
// not SetConsoleCtrlHandler(nullptr, TRUE): that setting would be inherited by the tool.)
BOOL WINAPI IgnoreControlEvent(DWORD) { return TRUE; }

// Ctrl+C in the console window during the erase: the tool holds it until the update has left
// flash mode, reset the controller and written its verdict, then ends as Ctrl+C ends a console
// program.
TEST(InterruptedTool, ConsoleControlEventWaitsForTheEndOfTheUpdate) {
  // A console of our own that the tool shares (CTest gives the test none).
  FreeConsole();
  ASSERT_TRUE(AllocConsole()) << GetLastError();
  SetConsoleCtrlHandler(IgnoreControlEvent, TRUE);

  TempDir dir;
  PrepareSlowUpdate(dir);
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out = CreateFileW((dir / "stdout").wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           &inherit, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(out, INVALID_HANDLE_VALUE);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = out;
  si.hStdError = out;
  std::wstring commandLine = L"KVOZEROvu-sim.exe 0x40 1 fw.bin W";
  PROCESS_INFORMATION pi{};
  const std::wstring exe = std::filesystem::path(PD_TOOL_SIM_EXE).wstring();
  ASSERT_TRUE(CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                             dir.path().wstring().c_str(), &si, &pi));
  CloseHandle(out);

  AwaitErase(dir);
  EXPECT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) << GetLastError();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  SetConsoleCtrlHandler(IgnoreControlEvent, FALSE);
  FreeConsole();

  ExpectUpdateRanToItsEnd(dir);
  EXPECT_EQ(code, static_cast<DWORD>(STATUS_CONTROL_C_EXIT));
}

#else

struct Child {
  pid_t pid = -1;
};

// Starts the tool in `dir` with standard input from `input`; standard output goes to the file
// "stdout" of the folder, or to a pipe nobody reads when `brokenPipe` is set.
Child Start(const TempDir& dir, const std::vector<std::string>& args, bool brokenPipe = false,
            const char* input = "/dev/null") {
  int pipeEnds[2] = {-1, -1};
  if (brokenPipe) {
    if (pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    close(pipeEnds[0]);  // no reader at all: the first write fails with EPIPE (or SIGPIPE)
  }
  std::vector<std::string> argv{PD_TOOL_SIM_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string out = (dir / "stdout").string();
  const std::string err = (dir / "stderr").string();
  Child child;
  child.pid = fork();
  if (child.pid < 0) throw std::runtime_error("fork failed");
  if (child.pid == 0) {
    if (chdir(dir.path().c_str()) != 0) _exit(126);
    const int in = open(input, O_RDONLY);
    const int o = brokenPipe ? pipeEnds[1] : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || o < 0 || e < 0) _exit(126);
    dup2(in, 0);
    dup2(o, 1);
    dup2(e, 2);
    // The signals as a shell leaves them for a program it starts in the foreground, and no core
    // file from a SIGQUIT.
    for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) signal(s, SIG_DFL);
    const rlimit noCore{0, 0};
    setrlimit(RLIMIT_CORE, &noCore);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  if (brokenPipe) close(pipeEnds[1]);
  return child;
}

int Wait(const Child& child) {
  int status = 0;
  waitpid(child.pid, &status, 0);
  return status;
}

// A console whose reader has gone (`... W | head -n 0`): every write fails, the update still
// runs to its verdict and the run ends as usual.
TEST(InterruptedTool, ConsoleThatWentAwayDoesNotEndTheUpdate) {
  TempDir dir;
  dir.WriteFile("fw.bin", SmallImage());
  const int status = Wait(Start(dir, {"0x40", "1", "fw.bin", "W"}, /*brokenPipe=*/true));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(dir.ReadFile("LogResult.txt"), "PASS\r\n");
  EXPECT_EQ(dir.ReadFile("stderr"), "Start Flash\n");
}

// SIGINT (Ctrl-C), SIGQUIT (Ctrl-\ on a terminal), SIGHUP (the terminal went away) and SIGTERM
// during the erase: each is held until the update has left flash mode, reset the controller and
// written its verdict, and then ends the process as that signal does.
TEST(InterruptedTool, StopRequestsWaitForTheEndOfTheUpdate) {
  const int signals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};
  std::vector<std::unique_ptr<TempDir>> dirs;
  std::vector<Child> children;
  for (std::size_t i = 0; i < std::size(signals); ++i) {
    auto dir = std::make_unique<TempDir>();
    PrepareSlowUpdate(*dir);
    children.push_back(Start(*dir, {"0x40", "1", "fw.bin", "W"}));
    dirs.push_back(std::move(dir));
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    AwaitErase(*dirs[i]);
    kill(children[i].pid, signals[i]);
  }
  for (std::size_t i = 0; i < children.size(); ++i) {
    SCOPED_TRACE(strsignal(signals[i]));
    const int status = Wait(children[i]);
    ExpectUpdateRanToItsEnd(*dirs[i]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit code " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    EXPECT_EQ(WTERMSIG(status), signals[i]);
  }
}

// A shell fed from /dev/zero: one endless line, refused once it passes the bound.
TEST(EndlessInput, ShellLineWithoutEndIsRefused) {
  TempDir dir;
  const int status = Wait(Start(dir, {"0x40", "I2C1", "a", "b", "c", "d"}, false, "/dev/zero"));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(dir.ReadFile("stdout"), "  Type 'help' for a list of commands\n> ");
  EXPECT_EQ(dir.ReadFile("stderr"),
            "Error: Input line longer than 1048576 characters; a shell command line holds at most that\n");
}

#endif

}  // namespace
}  // namespace pd::test
