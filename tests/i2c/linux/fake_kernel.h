// A fake Linux kernel for the i2c-dev backend: adapters in a sysfs folder, device nodes with
// flock locks shared by everything opened through this kernel, drivers owning addresses,
// scripted failures of each call, and a bus behind each adapter that answers I2C_RDWR calls.
// Every I2C_RDWR call is logged with its messages.
#pragma once

#include <linux/i2c.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "flashtool/i2c/linux/kernel.h"

namespace pd::test {

// One message of an I2C_RDWR call as the bus sees it.
struct BusMessage {
  std::uint16_t Address = 0;
  std::uint16_t Flags = 0;
  std::span<std::uint8_t> Data;  // bytes to write, or the buffer to read into
  bool IsRead() const { return (Flags & I2C_M_RD) != 0; }
};

// What sits on an adapter's bus: answers one I2C_RDWR call with the number of messages done or
// a negated errno value, filling the read messages.
using BusHandler = std::function<int(std::vector<BusMessage>& messages)>;

// One logged message: address, flags and the bytes that moved (written, or handed back).
struct LoggedMessage {
  std::uint16_t Address = 0;
  std::uint16_t Flags = 0;
  std::vector<std::uint8_t> Bytes;
  bool operator==(const LoggedMessage&) const = default;
};

class FakeKernel final : public LinuxKernel {
 public:
  struct Adapter {
    int Number = 0;
    std::string Name;
    unsigned long Functions = 0;
    std::set<std::uint32_t> DriverOwned;  // addresses a kernel driver has claimed
    // The drivers' names by address, as their sysfs links give them (an owned address without
    // one: a link that cannot be read).
    std::map<std::uint32_t, std::string> DriverNames;
    std::string FirmwarePath;             // the firmware node's path; empty: no firmware node
    BusHandler Bus;                       // none: no slave answers
  };

  // An adapter that can do plain I2C (and the SMBus calls emulated over it), named as given.
  Adapter& AddAdapter(int number, std::string name);
  Adapter& adapter(int number);

  // sysfs
  bool ModuleLoaded = true;                 // without it /sys/class/i2c-dev does not exist
  int ListError = 0;                        // errno of listing the folder
  std::vector<std::string> OtherEntries;    // further names in the folder
  std::set<int> UnreadableNames;            // adapters whose name file cannot be read

  // Scripted failures (errno values) of the calls themselves.
  std::map<std::string, int> OpenErrors;    // by path
  int FlockError = 0;
  int FuncsError = 0;
  int SlaveError = 0;
  std::deque<int> RdwrAnswers;              // answers of the next I2C_RDWR calls, ahead of the bus

  // Every I2C_RDWR call, its messages in order, while KeepTransfers is on.
  std::vector<std::vector<LoggedMessage>> Transfers;
  bool KeepTransfers = true;
  // The flags of every open, in order.
  std::vector<int> OpenFlags;
  std::size_t OpenNodes() const { return open_.size(); }

  int ListDirectory(const std::string& path, std::vector<std::string>& names) override;
  int ReadFile(const std::string& path, std::string& content) override;
  int ReadLink(const std::string& path, std::string& target) override;
  int Open(const std::string& path, int flags) override;
  int Flock(int fd, int operation) override;
  int Ioctl(int fd, unsigned long request, std::uintptr_t argument) override;
  int Close(int fd) override;

 private:
  struct OpenNode {
    int Number = 0;
    bool Locked = false;
    std::uint32_t Address = 0;
  };
  int Transfer(OpenNode& node, std::uintptr_t argument);

  std::map<int, Adapter> adapters_;
  std::vector<int> order_;  // adapters as added
  std::map<int, OpenNode> open_;
  int nextFd_ = 3;
};

}  // namespace pd::test
