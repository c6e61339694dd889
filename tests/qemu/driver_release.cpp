// The launcher's own handling of a kernel driver that owns the controller, alone, for the real
// kernel of the QEMU guest: the launcher's POSIX system as the native package makes it (sysfs at
// /sys) unbinds the driver that owns 0x40 on the adapter the tool will use (its first adapter, or
// the one PD_I2C_CONTROLLER names), runs the given program in its place (there the launcher runs
// the tool: the query, the update, the confirmation), and binds the driver again, whatever the
// program's outcome. It prints the two facts the launcher's log block gets, and ends with the
// program's exit code.
//
//   pd-driver-release PROGRAM [ARGUMENTS...]
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "launcher/posix/system.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  pd::launcher::FleetPlaces places;
  places.Sysfs = "/sys";
  pd::launcher::PosixSystem system({}, std::filesystem::path(), places);
  const std::optional<std::string> unbound = system.UnbindControllerDriver();
  std::printf("unbind: %s\n", unbound ? unbound->c_str() : "no kernel driver owns the address");
  std::fflush(stdout);
  int code = 127;
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) code = WEXITSTATUS(status);
  std::printf("bind: %s\n", system.BindControllerDriver().c_str());
  return code;
}
