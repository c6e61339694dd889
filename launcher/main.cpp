// The launcher executable. It takes no arguments: any given are ignored.
#include "flashtool/os/clock.h"
#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/run.h"

#ifdef _WIN32
#include <windows.h>

int wmain() {
  // Started elevated from the user's folder (Downloads, say), where anyone may drop a file: a DLL
  // that a system component loads later by its bare name is looked for in System32 only.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
#else
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace {
// A standard descriptor closed at the start (`pd-update <&- >&- 2>&-`, as a service manager or a
// script may start it) would go to the first file this process opens, and the text meant for
// that stream (the tool's, which inherits it) with it: each closed one is taken by the null
// device first, so that a closed stream only loses its text.
void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      ::dup2(opened, fd);
      ::close(opened);
    }
  }
}
}  // namespace

int main() {
  ReserveStandardDescriptors();
#endif
  pd::IgnoreBrokenPipes();
  pd::StdConsole console;
  pd::RealClock clock;
  auto system = pd::launcher::MakeSystem();
  const int exitCode = pd::launcher::RunPackage(*system, clock, console);
  // A stop request held while the tool ran ends the launcher now, as the request asked.
  pd::HonourHeldInterruption();
  return exitCode;
}
