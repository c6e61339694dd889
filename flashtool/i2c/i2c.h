// The I2C platform layer: the one interface through which the flash tool reaches the bus.
//
// A backend (simulated bus, Linux i2c-dev, Windows Runtime) implements `I2cPlatform` (find the
// controllers, open a slave address on one) and `I2cDevice::DoTransfer` (one transfer). The
// partial-transfer calls every other part uses are thin, shared wrappers of that one operation.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace pd {

enum class I2cTransferStatus : std::int32_t {
  FullTransfer = 0,                 // every byte moved
  PartialTransfer = 1,              // the slave stopped acknowledging part-way
  SlaveAddressNotAcknowledged = 2,  // no slave answered at the address
  ClockStretchTimeout = 3,          // the slave held the clock too long
  UnknownError = 4,                 // any other failure
};

const char* StatusName(I2cTransferStatus status);

struct I2cTransferResult {
  I2cTransferStatus Status = I2cTransferStatus::FullTransfer;
  // Bytes moved; for a write-read the written bytes count too.
  std::uint32_t BytesTransferred = 0;
};

enum class I2cBusSpeed : std::int32_t {
  StandardMode = 0,  // 100 kHz
  FastMode = 1,      // 400 kHz
};

std::uint32_t BusSpeedHz(I2cBusSpeed speed);

struct I2cConnectionSettings {
  std::uint32_t SlaveAddress = 0;
  I2cBusSpeed BusSpeed = I2cBusSpeed::StandardMode;
  // Never changed by the tool: an opened device is always held exclusively.
  bool Exclusive = true;
};

enum class I2cTransferKind { Write, Read, WriteRead };

// The bus-time model: how long a transfer holds the bus. The simulated bus passes its time so,
// and a recording is read with it. A clock-stretch time-out holds the bus this long besides.
constexpr std::uint64_t kStretchTimeoutNs = 10'000'000;
// Clock periods of one transfer on the wire: start, 9 per byte (address byte included), a
// repeated start and a second address byte for a write-read, stop.
std::uint64_t TransferPeriods(I2cTransferKind kind, std::size_t writeBytes, std::size_t readBytes);
// How long a transfer with that result holds the bus: its bytes up to the first one not
// acknowledged; a clock-stretch time-out holds it kStretchTimeoutNs more.
std::uint64_t TransferTimeNs(I2cTransferKind kind, std::size_t writeBytes, std::size_t readBytes,
                             const I2cTransferResult& result, I2cBusSpeed speed);

// One slave address on one controller, opened exclusively. Not copyable: it stands for one
// responder, and the primitives reach the bus only through it. The handle holds the controller's
// id and the connection settings it was opened with; a backend adds only its transfer.
class I2cDevice {
 public:
  I2cDevice(std::string deviceId, const I2cConnectionSettings& settings)
      : deviceId_(std::move(deviceId)), settings_(settings) {}
  I2cDevice(const I2cDevice&) = delete;
  I2cDevice& operator=(const I2cDevice&) = delete;
  virtual ~I2cDevice() = default;

  // START, address+W, bytes, STOP.
  I2cTransferResult WritePartial(std::span<const std::uint8_t> out) {
    return DoTransfer(I2cTransferKind::Write, out, {});
  }
  // START, address+R, bytes into `in`, STOP.
  I2cTransferResult ReadPartial(std::span<std::uint8_t> in) {
    return DoTransfer(I2cTransferKind::Read, {}, in);
  }
  // START, address+W, bytes, RESTART, address+R, bytes into `in`, STOP: one transfer.
  I2cTransferResult WriteReadPartial(std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
    return DoTransfer(I2cTransferKind::WriteRead, out, in);
  }
  // The one of the three that `kind` names, for a device that passes its transfers on to another:
  // a write takes only `out`, a read only `in`.
  I2cTransferResult Transfer(I2cTransferKind kind, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
    switch (kind) {
      case I2cTransferKind::Write: return WritePartial(out);
      case I2cTransferKind::Read: return ReadPartial(in);
      case I2cTransferKind::WriteRead: break;
    }
    return WriteReadPartial(out, in);
  }

  // The id of the controller the device was opened on.
  const std::string& DeviceId() const { return deviceId_; }
  const I2cConnectionSettings& ConnectionSettings() const { return settings_; }

 private:
  // The one transfer operation of a backend. A transfer that fails on the bus answers with its
  // status; a platform call that fails outright throws PlatformException.
  virtual I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                                       std::span<std::uint8_t> in) = 0;

  std::string deviceId_;
  I2cConnectionSettings settings_;
};

struct I2cControllerInfo {
  std::string Id;
  std::string FriendlyName;
  // Where the PC's firmware places the controller (Linux: its ACPI path, "\_SB_.PCI0.I2C1"), the
  // same on every PC of a model and across starts; empty where the platform gives none.
  std::string FirmwarePath = {};
};

class I2cPlatform {
 public:
  virtual ~I2cPlatform() = default;
  // The I2C controllers in the platform's enumeration order; with a friendly name only those
  // that carry it.
  // The friendly names may stay empty where the platform gives them only when asked (ListAll).
  virtual std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) = 0;
  // Every controller with its friendly name, for the listing: the one enumeration that asks the
  // platform for the names (a platform may refuse the request, or fail to read a controller's
  // properties, and only the listing should suffer for it).
  virtual std::vector<I2cControllerInfo> ListAll() { return FindAll(std::nullopt); }
  // Opens the slave address on the controller of that id; null when another user holds it.
  virtual std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) = 0;
  // Who holds an address FromId found in use, where the platform can tell, with what frees it:
  // the rest of the in-use message after "is in use by " (one sentence or more); empty when it
  // cannot tell.
  virtual std::string HolderOf(const std::string& id, std::uint32_t slaveAddress) {
    (void)id;
    (void)slaveAddress;
    return {};
  }
};

// The flash tool's own error: one message, given back whole. Raised by the connection and the
// shell, caught only by the entry.
class wexception : public std::exception {
 public:
  explicit wexception(std::string message) : message_(std::move(message)) {}
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// A platform call that failed outright: the platform's error code and message.
class PlatformException : public std::runtime_error {
 public:
  PlatformException(std::int32_t code, const std::string& message) : std::runtime_error(message), code_(code) {}
  std::int32_t code() const noexcept { return code_; }

 private:
  std::int32_t code_;
};

}  // namespace pd
