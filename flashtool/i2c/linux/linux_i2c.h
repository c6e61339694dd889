// The flash tool's I2C platform on Linux: the adapters of the kernel's i2c-dev interface.
//
// Controllers are the adapters listed in /sys/class/i2c-dev, in bus-number order; a
// controller's friendly name is the adapter's name as the kernel gives it, its id the device
// node ("/dev/i2c-N"). A friendly name selects the adapters of that name, or the one whose
// i2c-dev name ("i2c-N") it is.
//
// Opening holds the node with an exclusive advisory lock (flock) for the device's lifetime and
// asks the kernel for the slave address; an address held by another flash tool or owned by a
// kernel driver makes FromId answer null. Adapters that can do SMBus transfers only are refused.
// Bus speed is the adapter's own setting (fixed by firmware or the device tree); the connection
// settings keep the requested speed.
#pragma once

#include "flashtool/i2c/i2c.h"
#include "flashtool/i2c/linux/kernel.h"

namespace pd {

class LinuxI2cPlatform final : public I2cPlatform {
 public:
  // The kernel must outlive the platform and every device opened from it.
  explicit LinuxI2cPlatform(LinuxKernel& kernel) : kernel_(kernel) {}

  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override;
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override;

 private:
  LinuxKernel& kernel_;
};

}  // namespace pd
