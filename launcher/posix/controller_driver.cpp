// The POSIX system's part in a kernel driver that owns the controller (kernel_driver.h): the
// adapter is the one the carried tool will use, found as the tool finds it (its first adapter, or
// the one PD_I2C_CONTROLLER names).
#include "flashtool/i2c/linux/kernel.h"
#include "flashtool/i2c/linux/linux_i2c.h"
#include "launcher/posix/system.h"

namespace pd::launcher {

// The slave address the package's command lines name.
constexpr std::uint32_t kControllerAddress = 0x40;

std::optional<std::string> PosixSystem::UnbindControllerDriver() {
  if (places_.Sysfs.empty()) return std::nullopt;
  std::vector<I2cControllerInfo> adapters;
  try {
    adapters = LinuxI2cPlatform(SystemKernel(), Variable(kControllerVariable)).FindAll(std::nullopt);
  } catch (const std::exception&) {
    return std::nullopt;  // the tool says what stands in its way
  }
  if (adapters.empty()) return std::nullopt;
  const std::optional<unsigned> bus = BusOfNode(adapters.front().Id);
  if (!bus) return std::nullopt;
  driver_.emplace(places_.Sysfs, *bus, kControllerAddress);
  return driver_->Unbind();
}

std::string PosixSystem::BindControllerDriver() {
  if (!driver_) return {};
  std::string done = driver_->BindAgain();
  driver_.reset();
  return done;
}

}  // namespace pd::launcher
