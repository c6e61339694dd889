// The flash tool's I2C platform on Linux: the adapters of the kernel's i2c-dev interface.
//
// Controllers are the adapters listed in /sys/class/i2c-dev that can do plain I2C transfers, in
// bus-number order; a controller's friendly name is the adapter's name as the kernel gives it,
// its id the device node ("/dev/i2c-N"). An adapter that can do SMBus transfers only is no
// controller for the flash tool; one whose node cannot be opened to ask (no permission) is kept,
// so that opening it says why it fails. A friendly name selects the adapters of that name, or
// the one whose i2c-dev name ("i2c-N") it is, or the one whose firmware path it is (the ACPI path
// of /sys/bus/i2c/devices/i2c-N/firmware_node/path, "\_SB_.PCI0.I2C1": the same on every PC of a
// model and across starts, where the bus number and often the name are not). The listing shows
// the firmware path after the id. The platform's default controller name (see
// kControllerVariable) narrows the list the same way when no friendly name is given.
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

// The environment variable that names the adapter every operation uses (an adapter name,
// "i2c-N" or the adapter's firmware path), for machines whose first I2C adapter is not the PD controller's; a friendly name
// given on the command line wins over it.
inline constexpr const char* kControllerVariable = "PD_I2C_CONTROLLER";

class LinuxI2cPlatform final : public I2cPlatform {
 public:
  // The kernel must outlive the platform and every device opened from it. `defaultName`, when
  // set and not empty, narrows every enumeration that names no controller.
  explicit LinuxI2cPlatform(LinuxKernel& kernel, std::optional<std::string> defaultName = std::nullopt);

  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override;
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override;
  // The kernel driver bound to the address (sysfs: /sys/bus/i2c/devices/<N>-00<aa>/driver), and
  // how to unbind it.
  std::string HolderOf(const std::string& id, std::uint32_t slaveAddress) override;

 private:
  // Whether the adapter's node, asked while opened for reading, says it cannot do plain I2C.
  bool SmbusOnly(const std::string& node);

  LinuxKernel& kernel_;
  std::optional<std::string> defaultName_;
};

}  // namespace pd
