/*
 * Finds the kernel driver bound to an I2C device through sysfs, then releases or rebinds it by
 * writing the device's name to the driver's attributes. ControllerDriverRelease remembers a
 * binding only once its unbind write has succeeded, and BindAgain uses that memory up, so it has
 * an effect only after a successful Unbind. A failed system call comes back as an empty result or
 * as text for the log.
 */
#include "launcher/posix/kernel_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace pd::launcher {
namespace {

// A driver's name as its link names it: one plain path component.
bool PlainName(const std::string& name) {
  // The name becomes a folder in DriverFolder's path, so a slash or ".." would lead the write
  // elsewhere.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos && name.size() < 256;
}

bool WriteAttribute(const std::filesystem::path& file, const std::string& text, std::string& reason) {
  // Without O_CREAT a missing attribute is an error, not a new ordinary file.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    reason = "cannot open " + file.string() + ": " + std::strerror(errno);
    return false;
  }
  // Sysfs takes each write as a complete value, so a short write is reported as a failure and not
  // continued with the rest.
  const ssize_t n = ::write(fd, text.data(), text.size());
  // Saved before close, which may change errno.
  const int error = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(text.size())) {
    reason = "cannot write \"" + text + "\" to " + file.string() + ": " + (n < 0 ? std::strerror(error) : "short write");
    return false;
  }
  return true;
}

std::filesystem::path DriverFolder(const std::filesystem::path& sysfs, const DriverBinding& binding) {
  return sysfs / "bus/i2c/drivers" / binding.Driver;
}

}  // namespace

std::string I2cDeviceName(unsigned bus, std::uint32_t address) {
  char name[32];
  // Bus 7 and address 0x2c give "7-002c"; even the largest 32-bit values need 20 bytes with the
  // terminator.
  std::snprintf(name, sizeof name, "%u-%04x", bus, static_cast<unsigned>(address));
  return name;
}

std::optional<unsigned> BusOfNode(const std::string& node) {
  constexpr std::string_view prefix = "/dev/i2c-";
  // At least one digit and at most six, so the number stays below 1000000 and cannot overflow.
  if (!node.starts_with(prefix) || node.size() == prefix.size() || node.size() > prefix.size() + 6) return std::nullopt;
  unsigned bus = 0;
  for (const char c : std::string_view(node).substr(prefix.size())) {
    if (c < '0' || c > '9') return std::nullopt;
    bus = bus * 10 + static_cast<unsigned>(c - '0');
  }
  return bus;
}

std::optional<DriverBinding> BoundDriver(const std::filesystem::path& sysfs, unsigned bus, std::uint32_t address) {
  const std::string device = I2cDeviceName(bus, address);
  std::error_code ec;
  // The link is read, not followed: only the last component of its target matters, as "lm75" in
  // "../drivers/lm75".
  const std::filesystem::path link = std::filesystem::read_symlink(sysfs / "bus/i2c/devices" / device / "driver", ec);
  if (ec) return std::nullopt;  // no such device, or no driver bound to it
  const std::string driver = link.filename().string();
  if (!PlainName(driver)) return std::nullopt;
  return DriverBinding{driver, device};
}

bool UnbindDriver(const std::filesystem::path& sysfs, const DriverBinding& binding, std::string& reason) {
  return WriteAttribute(DriverFolder(sysfs, binding) / "unbind", binding.Device, reason);
}

bool BindDriver(const std::filesystem::path& sysfs, const DriverBinding& binding, std::string& reason) {
  return WriteAttribute(DriverFolder(sysfs, binding) / "bind", binding.Device, reason);
}

std::optional<std::string> ControllerDriverRelease::Unbind() {
  const std::optional<DriverBinding> binding = BoundDriver(sysfs_, bus_, address_);
  if (!binding) return std::nullopt;
  std::string reason;
  if (!UnbindDriver(sysfs_, *binding, reason)) {
    return "kernel driver " + binding->Driver + " owns " + binding->Device + ", not unbound: " + reason;
  }
  // Set only here, so after a failed unbind BindAgain does nothing.
  unbound_ = binding;
  return "kernel driver " + binding->Driver + " unbound from " + binding->Device + " for the update";
}

std::string ControllerDriverRelease::BindAgain() {
  if (!unbound_) return {};
  std::string reason;
  const DriverBinding binding = *unbound_;
  // Forgotten before the attempt, so a second call returns empty even when this one fails.
  unbound_.reset();
  if (BindDriver(sysfs_, binding, reason)) return "bound again afterwards";
  // The kernel may have bound it by itself since (a driver probe on a rescan): that counts.
  const std::optional<DriverBinding> now = BoundDriver(sysfs_, bus_, address_);
  if (now && now->Driver == binding.Driver) return "bound again afterwards";
  return "NOT bound again: " + reason + " (bind it by hand: echo " + binding.Device + " > " +
         (DriverFolder(sysfs_, binding) / "bind").string() + ")";
}

}  // namespace pd::launcher
