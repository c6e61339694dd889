/*
 * Names transfer statuses and computes how long a transfer holds the bus. TransferTimeNs picks the
 * clock periods that fit the result, partly through TransferPeriods, and multiplies them by the
 * period from BusSpeedHz. No function keeps state.
 */
#include "flashtool/i2c/i2c.h"

namespace pd {

const char* StatusName(I2cTransferStatus status) {
  switch (status) {
    case I2cTransferStatus::FullTransfer: return "FullTransfer";
    case I2cTransferStatus::PartialTransfer: return "PartialTransfer";
    case I2cTransferStatus::SlaveAddressNotAcknowledged: return "SlaveAddressNotAcknowledged";
    case I2cTransferStatus::ClockStretchTimeout: return "ClockStretchTimeout";
    case I2cTransferStatus::UnknownError: return "UnknownError";
  }
  return "InvalidStatus";
}

std::uint32_t BusSpeedHz(I2cBusSpeed speed) { return speed == I2cBusSpeed::FastMode ? 400000 : 100000; }

std::uint64_t TransferPeriods(I2cTransferKind kind, std::size_t writeBytes, std::size_t readBytes) {
  switch (kind) {
    // Writing 2 bytes takes 1 + 9 * 3 + 1 = 29 periods.
    case I2cTransferKind::Write: return 1 + 9 * (1 + writeBytes) + 1;
    case I2cTransferKind::Read: return 1 + 9 * (1 + readBytes) + 1;
    case I2cTransferKind::WriteRead: return 1 + 9 * (1 + writeBytes) + 1 + 9 * (1 + readBytes) + 1;
  }
  return 0;
}

std::uint64_t TransferTimeNs(I2cTransferKind kind, std::size_t writeBytes, std::size_t readBytes,
                             const I2cTransferResult& result, I2cBusSpeed speed) {
  // Divides exactly for both speeds: 2500 ns or 10000 ns.
  const std::uint64_t period = 1'000'000'000ull / BusSpeedHz(speed);
  // A read ignores writeBytes; otherwise its moved bytes could be mistaken for written ones.
  const std::size_t written = kind == I2cTransferKind::Read ? 0 : writeBytes;
  const std::size_t moved = result.BytesTransferred;
  switch (result.Status) {
    case I2cTransferStatus::FullTransfer: return TransferPeriods(kind, writeBytes, readBytes) * period;
    case I2cTransferStatus::PartialTransfer:
      // The byte after the last moved one was not acknowledged: in the write, or in the read.
      if (moved < written) return (1 + 9 * (1 + moved + 1) + 1) * period;
      // Since moved is at least written here, the unsigned subtraction cannot wrap. Writing 1 byte
      // with 3 moved in all counts 2 read bytes.
      return TransferPeriods(kind, writeBytes, moved - written) * period;
    case I2cTransferStatus::ClockStretchTimeout: return (1 + 9 + 1) * period + kStretchTimeoutNs;
    default: return (1 + 9 + 1) * period;  // start, address byte, stop
  }
}

}  // namespace pd
