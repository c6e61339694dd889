#include "flashtool/i2c/linux/linux_i2c.h"

#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <string_view>
#include <system_error>

#include "flashtool/os/console.h"

namespace pd {
namespace {

constexpr const char* kSysfsFolder = "/sys/class/i2c-dev";
constexpr const char* kDeviceFolder = "/dev/";
constexpr const char* kBusDevices = "/sys/bus/i2c/devices/";

[[noreturn]] void ThrowCallFailure(int error, const std::string& what) {
  throw PlatformException(error, what + ": " + std::system_category().message(error));
}

// The bus number of an i2c-dev entry named "i2c-N"; -1 for any other name.
long BusNumber(const std::string& name) {
  constexpr std::string_view prefix = "i2c-";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return -1;
  long number = 0;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || number > 1000000) return -1;
    number = number * 10 + (name[i] - '0');
  }
  return number;
}

// What a fault code of a transfer means on the bus, after the kernel's I2C fault-code
// conventions. Codes not listed say that the call itself failed (bad argument, adapter gone or
// suspended, a transfer the adapter cannot do) and are raised instead.
std::optional<I2cTransferStatus> StatusOfFault(int error) {
  switch (error) {
    case ENXIO:  // the address phase got no acknowledge
      return I2cTransferStatus::SlaveAddressNotAcknowledged;
    case EREMOTEIO:  // the slave stopped acknowledging; adapters that can tell the address
                     // phase apart answer ENXIO for that, so this is a data byte
      return I2cTransferStatus::PartialTransfer;
    case ETIMEDOUT:  // aborted after too long, e.g. the slave stretched the clock
      return I2cTransferStatus::ClockStretchTimeout;
    case EAGAIN:   // arbitration lost to another master
    case EBUSY:    // the bus stayed busy for too long
    case EIO:      // something went wrong during the transfer; bit-banged adapters answer a
                   // data byte not acknowledged so, but other drivers give it for controller
                   // and bus faults, and it tells no count of bytes moved
    case EPROTO:   // the slave broke the protocol
    case EBADMSG:  // packet error code mismatch
      return I2cTransferStatus::UnknownError;
    default:
      return std::nullopt;
  }
}

// One open device node; closing it also lets go of its lock.
class Node {
 public:
  Node(LinuxKernel& kernel, int fd) : kernel_(kernel), fd_(fd) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // A failing close of a character device leaves nothing to recover.
  ~Node() { kernel_.Close(fd_); }

  LinuxKernel& kernel() const { return kernel_; }
  int fd() const { return fd_; }

 private:
  LinuxKernel& kernel_;
  int fd_;
};

class LinuxI2cDevice final : public I2cDevice {
 public:
  LinuxI2cDevice(std::unique_ptr<Node> node, std::string id, const I2cConnectionSettings& settings)
      : I2cDevice(std::move(id), settings), node_(std::move(node)) {}

 private:
  // One I2C_RDWR call: the write message, the read message, or both joined by a repeated start.
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in) override {
    const auto address = static_cast<std::uint16_t>(ConnectionSettings().SlaveAddress);
    i2c_msg messages[2];
    int count = 0;
    auto add = [&](std::uint16_t flags, std::uint8_t* bytes, std::size_t length) {
      if (length > std::numeric_limits<decltype(i2c_msg::len)>::max()) {
        ThrowCallFailure(EINVAL, "I2C transfer of " + std::to_string(length) + " bytes on " + DeviceId());
      }
      messages[count++] = i2c_msg{address, flags, static_cast<std::uint16_t>(length), bytes};
    };
    // The kernel only reads from the buffer of a write message.
    if (kind != I2cTransferKind::Read) add(0, const_cast<std::uint8_t*>(out.data()), out.size());
    if (kind != I2cTransferKind::Write) add(I2C_M_RD, in.data(), in.size());

    i2c_rdwr_ioctl_data transfer{messages, static_cast<std::uint32_t>(count)};
    const int result = node_->kernel().Ioctl(node_->fd(), I2C_RDWR, reinterpret_cast<std::uintptr_t>(&transfer));
    if (result >= 0) {
      // The kernel answers with the number of messages done.
      std::uint32_t moved = 0;
      for (int i = 0; i < std::min(result, count); ++i) moved += messages[i].len;
      return {result >= count ? I2cTransferStatus::FullTransfer : I2cTransferStatus::PartialTransfer, moved};
    }
    const int error = -result;
    if (std::optional<I2cTransferStatus> status = StatusOfFault(error)) return {*status, 0};
    ThrowCallFailure(error, "I2C transfer on " + DeviceId());
  }

  std::unique_ptr<Node> node_;
};

}  // namespace

std::string LinuxI2cPlatform::HolderOf(const std::string& id, std::uint32_t slaveAddress) {
  const std::string prefix = std::string(kDeviceFolder) + "i2c-";
  if (id.compare(0, prefix.size(), prefix) != 0) return {};
  const long bus = BusNumber(id.substr(std::string(kDeviceFolder).size()));
  if (bus < 0 || slaveAddress > 0x3FF) return {};
  // The kernel's name of a device: bus, dash, the address in four hexadecimal digits.
  const std::string device = Format("%ld-%04x", bus, slaveAddress);
  std::string target;
  if (kernel_.ReadLink(std::string(kBusDevices) + device + "/driver", target) < 0) return {};
  const std::string driver = target.substr(target.rfind('/') + 1);
  if (driver.empty() || driver == "." || driver == "..") return {};
  return Format("the kernel driver %s (device %s). The update package unbinds it for its run and binds it again; by "
                "hand: echo %s > /sys/bus/i2c/drivers/%s/unbind, and afterwards the same to its bind",
                driver.c_str(), device.c_str(), device.c_str(), driver.c_str());
}

LinuxI2cPlatform::LinuxI2cPlatform(LinuxKernel& kernel, std::optional<std::string> defaultName)
    : kernel_(kernel), defaultName_(std::move(defaultName)) {
  if (defaultName_ && defaultName_->empty()) defaultName_.reset();
}

bool LinuxI2cPlatform::SmbusOnly(const std::string& node) {
  const int fd = kernel_.Open(node, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned long functions = 0;
  const int asked = kernel_.Ioctl(fd, I2C_FUNCS, reinterpret_cast<std::uintptr_t>(&functions));
  kernel_.Close(fd);
  return asked >= 0 && (functions & I2C_FUNC_I2C) == 0;
}

std::vector<I2cControllerInfo> LinuxI2cPlatform::FindAll(const std::optional<std::string>& friendlyName) {
  const std::optional<std::string>& wanted = friendlyName ? friendlyName : defaultName_;
  std::vector<std::string> entries;
  const int listed = kernel_.ListDirectory(kSysfsFolder, entries);
  // Without the folder the kernel has no i2c-dev adapter (or the i2c-dev module is not loaded).
  if (listed == -ENOENT) return {};
  if (listed < 0) ThrowCallFailure(-listed, std::string("Cannot list the I2C adapters in ") + kSysfsFolder);

  std::vector<std::pair<long, std::string>> buses;
  for (const std::string& entry : entries) {
    const long number = BusNumber(entry);
    if (number >= 0) buses.emplace_back(number, entry);
  }
  std::sort(buses.begin(), buses.end());

  std::vector<I2cControllerInfo> found;
  for (const auto& [number, entry] : buses) {
    // An adapter whose name cannot be read (gone since the listing) stands without one.
    std::string name;
    if (kernel_.ReadFile(std::string(kSysfsFolder) + "/" + entry + "/name", name) < 0) name.clear();
    while (!name.empty() && name.back() == '\n') name.pop_back();
    // Adapters that no firmware node describes (a device tree's, a bit-banged one) have no path.
    std::string path;
    if (kernel_.ReadFile(std::string(kBusDevices) + entry + "/firmware_node/path", path) < 0) path.clear();
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.pop_back();
    if (wanted && *wanted != name && *wanted != entry && (path.empty() || *wanted != path)) continue;
    const std::string node = kDeviceFolder + entry;
    if (SmbusOnly(node)) continue;
    found.push_back({node, name, path});
  }
  return found;
}

std::unique_ptr<I2cDevice> LinuxI2cPlatform::FromId(const std::string& id, const I2cConnectionSettings& settings) {
  const int fd = kernel_.Open(id, O_RDWR | O_CLOEXEC);
  if (fd < 0) ThrowCallFailure(-fd, "Cannot open " + id);
  auto node = std::make_unique<Node>(kernel_, fd);

  unsigned long functions = 0;
  const int asked = kernel_.Ioctl(fd, I2C_FUNCS, reinterpret_cast<std::uintptr_t>(&functions));
  if (asked < 0) ThrowCallFailure(-asked, "Cannot read what the I2C adapter " + id + " can do");
  if ((functions & I2C_FUNC_I2C) == 0) {
    throw PlatformException(EOPNOTSUPP, "The I2C adapter " + id +
                                            " can do SMBus transfers only; the flash tool needs plain I2C transfers");
  }

  // Another flash tool holds the lock.
  const int locked = kernel_.Flock(fd, LOCK_EX | LOCK_NB);
  if (locked == -EWOULDBLOCK) return nullptr;
  if (locked < 0) ThrowCallFailure(-locked, "Cannot lock " + id);

  // The kernel answers busy for an address that one of its drivers owns.
  const int claimed = kernel_.Ioctl(fd, I2C_SLAVE, settings.SlaveAddress);
  if (claimed == -EBUSY) return nullptr;
  if (claimed < 0) ThrowCallFailure(-claimed, Format("Cannot use slave address 0x%x on %s", settings.SlaveAddress, id.c_str()));

  return std::make_unique<LinuxI2cDevice>(std::move(node), id, settings);
}

}  // namespace pd
