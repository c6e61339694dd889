// Finding the I2C controllers and opening the connection to the PD controller.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "flashtool/i2c/i2c.h"
#include "flashtool/os/console.h"

namespace pd {

// Prints the controllers with their friendly names and ids.
void ListControllers(I2cPlatform& platform, Console& console);

// Opens the slave address on the first controller, at 400 kHz when `fastMode` else 100 kHz.
// Raises wexception when there is no controller or the address is held by another user.
std::unique_ptr<I2cDevice> OpenDevice(I2cPlatform& platform, std::uint32_t slaveAddress, bool fastMode);

// Opens the slave address at 400 kHz on the first controller of that friendly name (the first
// controller of all when the name is empty or absent).
std::unique_ptr<I2cDevice> OpenDeviceByName(I2cPlatform& platform, std::uint32_t slaveAddress,
                                            const std::optional<std::string>& friendlyName);

}  // namespace pd
