// Simulated bus: the virtual PD controller bench of sim/, for running the flash tool without
// hardware. The bench comes from i2c-sim.ini in the working folder (or the folder
// KVOZEROVU_SIM_BENCH names), or is the default bench; so does the PC's power state.
#include "flashtool/i2c/backend.h"

#include "sim/sim.h"

namespace pd {
namespace {

// Set by the simulated package's launcher for the tools it starts.
constexpr std::string_view kSimBenchVariable = "KVOZEROVU_SIM_BENCH";
constexpr std::string_view kSimStateVariable = "KVOZEROVU_SIM_STATE";

// Owns the bench (clock, bus, state file); the state is saved when the run lets go of it.
class SimPlatform final : public I2cPlatform {
 public:
  explicit SimPlatform(std::unique_ptr<sim::SimBench> bench) : bench_(std::move(bench)) {}
  sim::SimClock& clock() { return bench_->Clock(); }
  PowerStatus power() const { return bench_->Power(); }
  void SaveState() { bench_->SaveState(); }

  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override {
    return bench_->Bus().FindAll(friendlyName);
  }
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override {
    return bench_->Bus().FromId(id, settings);
  }

 private:
  std::unique_ptr<sim::SimBench> bench_;
};

// The tool's clock: the bench's, so "Used Time=" tells the time on the wire.
class ClockOf final : public Clock {
 public:
  explicit ClockOf(sim::SimClock& clock) : clock_(clock) {}
  void SleepMilliseconds(std::uint32_t ms) override { clock_.SleepMilliseconds(ms); }
  void BusyWaitMicroseconds(std::uint32_t us) override { clock_.BusyWaitMicroseconds(us); }
  std::int64_t ProcessClockMilliseconds() override { return clock_.ProcessClockMilliseconds(); }
  std::uint64_t NowMicroseconds() override { return clock_.NowMicroseconds(); }

 private:
  sim::SimClock& clock_;
};

}  // namespace

Backend MakeBackend(const WorkingFolder& folder) {
  // The simulated package's launcher may start the tool in a private folder of its own: it names
  // the folder whose bench the tool serves, and a state file for a bench that keeps none, so that
  // the tool's runs within one launcher run meet one controller.
  const std::optional<std::string> benchFolder = EnvironmentText(kSimBenchVariable);
  const WorkingFolder benchIn = benchFolder && !benchFolder->empty() ? WorkingFolder(PathFromUtf8(*benchFolder)) : folder;
  const std::optional<std::string> runState = EnvironmentText(kSimStateVariable);
  auto platform = std::make_unique<SimPlatform>(
      sim::LoadBench(benchIn, std::nullopt, runState && !runState->empty() ? *runState : std::string()));
  auto clock = std::make_unique<ClockOf>(platform->clock());
  SimPlatform* bench = platform.get();
  auto power = std::make_unique<FixedPower>(platform->power());
  // The simulated controller is no part of the PC it runs on: its sleep is none of the bench's.
  auto sleep = std::make_unique<NoSleepInhibitor>("the bus is simulated");
  return Backend{std::move(platform), std::move(clock), [bench] { bench->SaveState(); }, std::move(power),
                 std::move(sleep)};
}

}  // namespace pd
