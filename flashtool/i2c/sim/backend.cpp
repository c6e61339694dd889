// Simulated bus: the virtual PD controller bench of sim/, for running the flash tool without
// hardware.
#include "flashtool/i2c/backend.h"

#include "sim/sim.h"

namespace pd {
namespace {

// Owns the bench's clock and bus together, so the clock outlives the bus.
class SimPlatform final : public I2cPlatform {
 public:
  SimPlatform() : bus_(clock_) { sim::AddDefaultBench(bus_); }
  sim::SimClock& clock() { return clock_; }

  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override {
    return bus_.FindAll(friendlyName);
  }
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override {
    return bus_.FromId(id, settings);
  }

 private:
  sim::VirtualClock clock_;
  sim::SimBus bus_;
};

// The tool's clock: the bench's.
class ClockOf final : public Clock {
 public:
  explicit ClockOf(sim::SimClock& clock) : clock_(clock) {}
  void SleepMilliseconds(std::uint32_t ms) override { clock_.SleepMilliseconds(ms); }
  void BusyWaitMicroseconds(std::uint32_t us) override { clock_.BusyWaitMicroseconds(us); }
  std::int64_t ProcessClockMilliseconds() override { return clock_.ProcessClockMilliseconds(); }

 private:
  sim::SimClock& clock_;
};

}  // namespace

Backend MakeBackend(const WorkingFolder&) {
  auto platform = std::make_unique<SimPlatform>();
  auto clock = std::make_unique<ClockOf>(platform->clock());
  return Backend{std::move(platform), std::move(clock)};
}

}  // namespace pd
