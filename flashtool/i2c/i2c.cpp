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

}  // namespace pd
