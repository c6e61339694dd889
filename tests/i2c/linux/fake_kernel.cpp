/*
 * Plays the kernel's side of sysfs and i2c-dev from in-memory maps, answering each call with a
 * result or a negated errno value. Tests add adapters and script failures. Open then turns a node
 * path into a descriptor in open_, which Flock, Ioctl and Close look up again. Ioctl passes
 * I2C_RDWR on to Transfer, which chooses the answer and logs the messages. Locks sit in open_, so
 * two platforms over one kernel compete for a node as two processes would.
 */
#include "tests/i2c/linux/fake_kernel.h"

#include <linux/i2c-dev.h>
#include <sys/file.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

namespace pd::test {
namespace {

constexpr std::string_view kSysfs = "/sys/class/i2c-dev";
constexpr std::string_view kDev = "/dev/i2c-";

// The bus number in "<prefix>N<suffix>", or -1.
int NumberIn(const std::string& path, std::string_view prefix, std::string_view suffix) {
  // Requiring more than prefix plus suffix leaves at least one character between them, so
  // "/dev/i2c-" alone gives -1 and the lengths subtracted below cannot wrap.
  if (path.size() <= prefix.size() + suffix.size() || path.compare(0, prefix.size(), prefix) != 0 ||
      path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return -1;
  }
  const std::string digits = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
  return std::stoi(digits);
}

}  // namespace

FakeKernel::Adapter& FakeKernel::AddAdapter(int number, std::string name) {
  // References into a std::map survive later insertions, so a test may keep this one while adding
  // more adapters. Add each number once: a repeat would be listed twice through order_.
  Adapter& a = adapters_[number];
  a.Number = number;
  a.Name = std::move(name);
  a.Functions = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
  order_.push_back(number);
  return a;
}

FakeKernel::Adapter& FakeKernel::adapter(int number) { return adapters_.at(number); }

int FakeKernel::ListDirectory(const std::string& path, std::vector<std::string>& names) {
  names.clear();
  if (path != kSysfs || !ModuleLoaded) return -ENOENT;
  if (ListError != 0) return -ListError;
  // Directory order is no order: the adapters come as they were added, other names between them.
  std::size_t other = 0;
  // Adapters 10 and 2 with other names "i2c-" and "power" come out as "i2c-", "i2c-10", "power",
  // "i2c-2".
  for (int number : order_) {
    if (other < OtherEntries.size()) names.push_back(OtherEntries[other++]);
    names.push_back("i2c-" + std::to_string(number));
  }
  while (other < OtherEntries.size()) names.push_back(OtherEntries[other++]);
  return 0;
}

int FakeKernel::ReadLink(const std::string& path, std::string& target) {
  // /sys/bus/i2c/devices/<N>-<aaaa>/driver
  constexpr std::string_view prefix = "/sys/bus/i2c/devices/";
  constexpr std::string_view suffix = "/driver";
  if (!path.starts_with(prefix) || !path.ends_with(suffix)) return -ENOENT;
  const std::string device = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  const std::size_t dash = device.find('-');
  // Exactly four characters must follow the dash: "13-0040" has its dash at 2 and size 7, which is
  // 2 + 5.
  if (dash == std::string::npos || dash == 0 || device.size() != dash + 5) return -ENOENT;
  const int number = std::stoi(device.substr(0, dash));
  const auto address = static_cast<std::uint32_t>(std::stoul(device.substr(dash + 1), nullptr, 16));
  if (!adapters_.count(number)) return -ENOENT;
  const Adapter& a = adapters_[number];
  auto name = a.DriverNames.find(address);
  // An address listed in DriverOwned but not here still gets EBUSY from Ioctl, while its link
  // reads as missing.
  if (name == a.DriverNames.end()) return -ENOENT;
  target = "../../../../bus/i2c/drivers/" + name->second;
  return 0;
}

int FakeKernel::ReadFile(const std::string& path, std::string& content) {
  content.clear();
  const int withPath = NumberIn(path, "/sys/bus/i2c/devices/i2c-", "/firmware_node/path");
  if (withPath >= 0) {
    if (!adapters_.count(withPath) || adapters_[withPath].FirmwarePath.empty()) return -ENOENT;
    // The newline imitates a sysfs attribute, so the reader has to strip it before comparing.
    content = adapters_[withPath].FirmwarePath + "\n";
    return 0;
  }
  const int number = NumberIn(path, std::string(kSysfs) + "/i2c-", "/name");
  if (!ModuleLoaded || number < 0 || !adapters_.count(number)) return -ENOENT;
  if (UnreadableNames.count(number)) return -ENODEV;
  content = adapters_[number].Name + "\n";
  return 0;
}

int FakeKernel::Open(const std::string& path, int flags) {
  // Recorded before any check, so refused opens are in the list too.
  OpenFlags.push_back(flags);
  if (auto error = OpenErrors.find(path); error != OpenErrors.end()) return -error->second;
  const int number = NumberIn(path, kDev, "");
  if (!ModuleLoaded || number < 0 || !adapters_.count(number)) return -ENOENT;
  const int fd = nextFd_++;
  open_[fd] = OpenNode{number, false, 0};
  return fd;
}

int FakeKernel::Flock(int fd, int operation) {
  auto node = open_.find(fd);
  if (node == open_.end()) return -EBADF;
  if (FlockError != 0) return -FlockError;
  if ((operation & LOCK_UN) != 0) {
    node->second.Locked = false;
    return 0;
  }
  if (operation != (LOCK_EX | LOCK_NB)) throw std::logic_error("the fake kernel takes only non-blocking exclusive locks");
  for (const auto& [otherFd, other] : open_) {
    // The caller's own descriptor is skipped, so locking it again succeeds; a second open of the
    // same bus conflicts.
    if (otherFd != fd && other.Number == node->second.Number && other.Locked) return -EWOULDBLOCK;
  }
  node->second.Locked = true;
  return 0;
}

int FakeKernel::Ioctl(int fd, unsigned long request, std::uintptr_t argument) {
  auto node = open_.find(fd);
  if (node == open_.end()) return -EBADF;
  const Adapter& a = adapters_.at(node->second.Number);
  switch (request) {
    case I2C_FUNCS:
      if (FuncsError != 0) return -FuncsError;
      *reinterpret_cast<unsigned long*>(argument) = a.Functions;
      return 0;
    case I2C_SLAVE:
      if (SlaveError != 0) return -SlaveError;
      if (argument > 0x7F) return -EINVAL;
      if (a.DriverOwned.count(static_cast<std::uint32_t>(argument))) return -EBUSY;
      node->second.Address = static_cast<std::uint32_t>(argument);
      return 0;
    case I2C_RDWR:
      return Transfer(node->second, argument);
    default:
      return -ENOTTY;
  }
}

int FakeKernel::Transfer(OpenNode& node, std::uintptr_t argument) {
  const auto& data = *reinterpret_cast<const i2c_rdwr_ioctl_data*>(argument);
  // What i2c-dev itself refuses before the adapter sees anything.
  if (data.nmsgs == 0 || data.nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return -EINVAL;
  std::vector<BusMessage> messages;
  for (std::uint32_t i = 0; i < data.nmsgs; ++i) {
    const i2c_msg& m = data.msgs[i];
    if (m.len > 8192) return -EINVAL;
    // The span points at the caller's buffer, so bytes the bus handler writes land there directly.
    messages.push_back(BusMessage{m.addr, m.flags, std::span<std::uint8_t>(m.buf, m.len)});
  }
  const Adapter& a = adapters_.at(node.Number);
  int result;
  // A scripted answer bypasses both the capability check and the bus, and leaves read buffers
  // untouched. Calls refused above use none up.
  if (!RdwrAnswers.empty()) {
    result = RdwrAnswers.front();
    RdwrAnswers.pop_front();
  } else if ((a.Functions & I2C_FUNC_I2C) == 0) {
    result = -EOPNOTSUPP;
  } else if (a.Bus) {
    result = a.Bus(messages);
  } else {
    result = -ENXIO;
  }
  if (!KeepTransfers) return result;
  std::vector<LoggedMessage> logged;
  for (const BusMessage& m : messages) {
    LoggedMessage entry{m.Address, m.Flags, {}};
    // A failed call logs its read messages without bytes, but its writes keep what was offered.
    if (!m.IsRead() || result >= 0) entry.Bytes.assign(m.Data.begin(), m.Data.end());
    logged.push_back(std::move(entry));
  }
  Transfers.push_back(std::move(logged));
  return result;
}

// Erasing the entry drops its lock as well.
int FakeKernel::Close(int fd) { return open_.erase(fd) ? 0 : -EBADF; }

}  // namespace pd::test
