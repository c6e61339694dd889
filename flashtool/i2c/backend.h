// What a bus backend gives the flash tool's main(): the platform's I2C operations and the clock
// that goes with them (the simulated bus brings its own virtual clock), and the power state
// (the system's; the simulated bus brings its bench's) and the sleep hold. Each flash tool executable links
// exactly one backend.
#pragma once

#include <functional>
#include <memory>

#include "flashtool/i2c/i2c.h"
#include "flashtool/os/clock.h"
#include "flashtool/os/files.h"
#include "flashtool/os/power.h"
#include "flashtool/os/sleep_hold.h"

namespace pd {

struct Backend {
  std::unique_ptr<I2cPlatform> i2c;
  std::unique_ptr<Clock> clock;
  // What is left to do once the run's work has ended (the simulated bench writes its state
  // file); empty when nothing is. Raises when that fails, so the run cannot end as if it had not.
  std::function<void()> finish = {};
  std::unique_ptr<PowerSource> power = std::make_unique<SystemPower>();
  // What holds the PC's sleep and shutdown off during an erase: the system's (the simulated bus
  // asks nothing of the PC it runs on).
  std::unique_ptr<SleepInhibitor> sleep = MakeSystemSleepInhibitor();
};

// May raise PlatformException when the backend cannot be set up.
Backend MakeBackend(const WorkingFolder& folder);

}  // namespace pd
