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
int main() {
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
