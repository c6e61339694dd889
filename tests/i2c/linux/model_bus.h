// Puts the virtual PD controller behind an adapter of the fake kernel: each I2C_RDWR call goes
// to the model message by message, holds the bus for its time on the wire, and is written down
// as a line in the simulated bus's transcript form ("t=<us> WR FF C0 / 4  => FullTransfer 6 :
// 6D 27 00 00"), so a run through the kernel can be laid beside a run on the simulated bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/sim.h"
#include "tests/i2c/linux/fake_kernel.h"

namespace pd::test {

// The model answers at `address`; any other address is not acknowledged. The adapter clocks at
// `busHz`, whatever the opening asked for. Without a transcript nothing is written down.
BusHandler ModelOnBus(sim::PdController& model, sim::SimClock& clock, std::uint32_t busHz, std::uint16_t address,
                      std::vector<std::string>* transcript);
inline BusHandler ModelOnBus(sim::PdController& model, sim::SimClock& clock, std::uint32_t busHz,
                             std::uint16_t address, std::vector<std::string>& transcript) {
  return ModelOnBus(model, clock, busHz, address, &transcript);
}

}  // namespace pd::test
