// A kernel driver that owns the PD controller's address (Linux). A PD controller that serves as
// a TCPC is bound by the kernel's TCPC driver, and i2c-dev refuses an address a driver is bound
// to (EBUSY), so the flash tool cannot open it. The launcher unbinds that driver for the update
// and binds it again afterwards, whatever the outcome; the flash tool on its own never does.
//
// Through sysfs, below a root that tests replace with a tree of their own: the device at 7-bit
// address A on bus N is "N-00AA" (the kernel's name, four lower-case hexadecimal digits) in
// bus/i2c/devices/; its `driver` link names the driver bound to it; writing the device's name to
// the driver's bus/i2c/drivers/<driver>/unbind lets it go, to its `bind` takes it again.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pd::launcher {

struct DriverBinding {
  std::string Driver;  // "lm75", "tcpci"
  std::string Device;  // "0-0040"
};

// "0-0040".
std::string I2cDeviceName(unsigned bus, std::uint32_t address);
// The bus number of an i2c-dev node "/dev/i2c-N"; none for any other id.
std::optional<unsigned> BusOfNode(const std::string& node);

// The driver bound to the device at `address` on `bus`; none when there is no such device or no
// driver is bound to it.
std::optional<DriverBinding> BoundDriver(const std::filesystem::path& sysfs, unsigned bus, std::uint32_t address);
// Writes the device's name to the driver's unbind (bind) attribute. False, with the system's
// reason, when that fails.
bool UnbindDriver(const std::filesystem::path& sysfs, const DriverBinding& binding, std::string& reason);
bool BindDriver(const std::filesystem::path& sysfs, const DriverBinding& binding, std::string& reason);

// What the launcher does around the update: unbinds the driver that owns the controller's
// address on the tool's adapter, and binds it again. Each says what it did, for the log.
class ControllerDriverRelease {
 public:
  ControllerDriverRelease(std::filesystem::path sysfs, unsigned bus, std::uint32_t address)
      : sysfs_(std::move(sysfs)), bus_(bus), address_(address) {}
  // None when no driver owns the address; else the fact: "lm75 unbound from 0-0040", or why not.
  std::optional<std::string> Unbind();
  // After Unbind: "bound again" or why not; empty when nothing was unbound.
  std::string BindAgain();

 private:
  std::filesystem::path sysfs_;
  unsigned bus_;
  std::uint32_t address_;
  std::optional<DriverBinding> unbound_;
};

}  // namespace pd::launcher
