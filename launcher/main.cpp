// The launcher executable. It takes no arguments: any given are ignored.
#include "flashtool/os/clock.h"
#include "flashtool/os/console.h"
#include "launcher/run.h"

#ifdef _WIN32
int wmain() {
#else
int main() {
#endif
  pd::StdConsole console;
  pd::RealClock clock;
  auto system = pd::launcher::MakeSystem();
  return pd::launcher::RunPackage(*system, clock, console);
}
