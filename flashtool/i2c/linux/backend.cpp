// Native bus on Linux: the kernel's i2c-dev adapters and the machine's own time.
#include "flashtool/i2c/backend.h"

#include <cstdlib>

#include "flashtool/i2c/linux/kernel.h"
#include "flashtool/i2c/linux/linux_i2c.h"

namespace pd {

Backend MakeBackend(const WorkingFolder&) {
  std::optional<std::string> controller;
  if (const char* name = std::getenv(kControllerVariable)) controller = name;
  return Backend{std::make_unique<LinuxI2cPlatform>(SystemKernel(), std::move(controller)), std::make_unique<RealClock>()};
}

}  // namespace pd
