// A small bench for the model tests: one controller "I2C1", a PD controller at 0x40, a device
// opened on it, and shorthand for writes and write-reads.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "sim/sim.h"

namespace pd::sim::test {

using Bytes = std::vector<std::uint8_t>;

struct Bench {
  explicit Bench(DeviceConfig config = DefaultDeviceConfig(), I2cBusSpeed speed = I2cBusSpeed::FastMode) {
    bus.AddController("I2C1");
    pd = &bus.AddDevice("I2C1", 0x40, std::move(config));
    I2cConnectionSettings settings;
    settings.SlaveAddress = 0x40;
    settings.BusSpeed = speed;
    device = bus.FromId("SIM\\I2C1", settings);
  }

  I2cTransferResult W(const Bytes& out) { return device->WritePartial(out); }
  Bytes WR(const Bytes& out, std::size_t count) {
    Bytes in(count, 0xEE);
    device->WriteReadPartial(out, in);
    return in;
  }
  std::uint8_t Reg(const Bytes& out) { return WR(out, 1)[0]; }

  // TCPC exit and flash mode, as every flash session starts.
  void EnterFlash() {
    W({0xFE, 0x5A, 0xA5});
    W({0xFF, 0xF8, 0xA5, 0x5A});
  }
  void Cmd(std::uint8_t code) { W({0xFF, 0xFE, code, 0x01}); }

  VirtualClock clock;
  SimBus bus{clock};
  PdController* pd = nullptr;
  std::unique_ptr<I2cDevice> device;
};

}  // namespace pd::sim::test
