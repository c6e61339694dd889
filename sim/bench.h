// Benches: the default bench of the simulated-bus flash tool, the built-in firmware image it
// starts with, and (below) benches described by an i2c-sim.ini file.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/bus.h"
#include "sim/controller.h"

namespace pd::sim {

// A firmware image of version 0.03: 8051 vectors (02 hi lo) at 00, 03, 0B, 13, 1B, 23, FF in
// the rest of 00..3F, the signature field "KVO4470-PD" 00 03 "0.03" at 0x40, then a non-blank
// body; 54,321 bytes.
std::vector<std::uint8_t> BuiltInImage();

// Chip id 6D 27 00 00, 64 KB, the built-in image, redriver 11 22 33 44 55 66, hand-over after 2
// polls, restart 300 ms, erase 80 ms, no faults.
DeviceConfig DefaultDeviceConfig();

// One controller "I2C1" (id SIM\I2C1) with a PD controller of DefaultDeviceConfig() at 0x40.
PdController& AddDefaultBench(SimBus& bus);

}  // namespace pd::sim
