// Faults on the bus: a decorator of the I2C device interface, built as the recording is, that
// makes chosen transfers of one device fail as a real bus's do, whatever the backend underneath
// (the simulated bus, the Linux backend over a fake kernel, the Windows Runtime backend over its
// fakes). It lives beside the virtual controller, not in flashtool/i2c: only the simulated bus
// and the tests link it, so no flash tool for a real bus carries a way to make its own transfers
// fail.
//
// What each transfer fault does (see FaultKind), the device underneath seeing only what is said:
//   nack, stretch, unknown   answered here with that status and no bytes; the device sees nothing
//   partial <b>              the slave stops acknowledging after b bytes (write bytes first): a
//                            write cut short reaches the device as a write of its first b bytes;
//                            a read cut short reaches it whole, and only its first bytes are handed
//                            back. b at or past the transfer's length: the transfer goes through.
//   throw                    the platform call fails (PlatformException), the device sees nothing
//   power loss at <n>        from the n-th transfer the device's supply is cut (again at every
//                            transfer, should something power it up); a device without power is
//                            not acknowledged, and no other fault meets it
// Of several transfer faults the first given that applies wins.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "flashtool/i2c/i2c.h"
#include "sim/controller.h"

namespace pd::sim {

// What a `throw` fault raises: the platform's code and message for a failed device I/O.
constexpr std::int32_t kThrowFaultCode = static_cast<std::int32_t>(0x8007045D);
constexpr const char* kThrowFaultMessage = "The request could not be performed because of an I/O device error.";

// True for the faults the fault layer acts on (the others are the model's own).
bool IsTransferFault(FaultKind kind);

// The transfer faults of one device and its count of transfers, kept across its openings (the
// triggers count the device's transfers from the first, whoever opened it).
class TransferFaults {
 public:
  // Takes the transfer faults of `faults`, in order, and the earliest power loss; the device
  // faults are left to the model.
  explicit TransferFaults(const std::vector<Fault>& faults);

  // Transfers that met the fault layer so far.
  std::uint32_t Transfers() const { return transfers_; }

 private:
  friend class FaultyDevice;

  std::vector<Fault> faults_;
  std::uint32_t powerLossAt_ = 0;  // 0: never
  std::uint32_t transfers_ = 0;
};

// How the fault layer reaches what is not a transfer; each may stay empty.
struct FaultWiring {
  // Whether the device has power, and cutting it (a power loss). Without them the fault layer
  // keeps the supply itself: on until the power loss, off from then on.
  std::function<bool()> Powered;
  std::function<void()> CutPower;
  // Bus time of a transfer the fault layer answered itself, for a backend that passes the time
  // of the transfers it makes (the simulated bus passes it after the fault layer, by the result).
  std::function<void(std::uint64_t ns)> PassBusTime;
};

// One device with its transfer faults in front of it. Shows the wrapped device's controller id
// and connection settings as its own.
class FaultyDevice final : public I2cDevice {
 public:
  FaultyDevice(std::unique_ptr<I2cDevice> inner, std::shared_ptr<TransferFaults> faults, FaultWiring wiring = {})
      : I2cDevice(inner->DeviceId(), inner->ConnectionSettings()),
        inner_(std::move(inner)),
        faults_(std::move(faults)),
        wiring_(std::move(wiring)) {}

 private:
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in) override;
  // A transfer that never reaches the device: its status, no bytes, its time on the bus.
  I2cTransferResult Answer(I2cTransferKind kind, std::size_t w, std::size_t r, I2cTransferStatus status);

  std::unique_ptr<I2cDevice> inner_;
  std::shared_ptr<TransferFaults> faults_;
  FaultWiring wiring_;
};

}  // namespace pd::sim
