// What the flash tool says when it refuses a run for a condition that passes, and what the
// launcher looks for in its text to tell a run to be tried again later from one that failed.
// The tool prints each after "Error: " (see flashtool/app/entry.cpp).
#pragma once

#include <string_view>

namespace pd {

// The power check before an erase (flashtool/app/power_guard.cpp): the start of its refusal.
inline constexpr std::string_view kBatteryRefusalText = "the PC runs on its battery";

// The connection (flashtool/i2c/connection.cpp): the slave address is held by another program or
// a kernel driver, or its bus is busy. The tool's message is "Slave address 0x<address> on bus
// <id>" followed by this.
inline constexpr std::string_view kInUseText = " is in use. Please ensure that no other applications are using I2C.";

// What follows the address and bus when a kernel driver holds the address (Linux): "... is in
// use by the kernel driver <name> (device <bus>-<address>). ...". No passing condition: the
// driver holds it until it is unbound.
inline constexpr std::string_view kKernelDriverHoldsText = " is in use by the kernel driver ";

// The platform's own text for a device or bus that is busy (Windows' ERROR_BUSY, "The requested
// resource is in use."), as a platform exception of the opening carries it.
inline constexpr std::string_view kResourceInUseText = "The requested resource is in use.";

}  // namespace pd
