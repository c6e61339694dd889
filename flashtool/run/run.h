// One run of the flash tool: where it acts (console, clock, bus, working folder) and the records
// it fills once and then only reads. Nothing of a run lives in a global, so tests can make as
// many runs as they like in one process.
#pragma once

#include "flashtool/i2c/i2c.h"
#include "flashtool/image/firmware_image.h"
#include "flashtool/os/clock.h"
#include "flashtool/os/console.h"
#include "flashtool/os/files.h"
#include "flashtool/os/power.h"
#include "flashtool/os/sleep_hold.h"
#include "flashtool/run/profile.h"
#include "flashtool/run/tool_settings.h"

namespace pd {

// What the tool does to the world passes through these.
struct Environment {
  Console& console;
  Clock& clock;
  I2cPlatform& i2c;
  WorkingFolder folder;
  // The PC's power state, asked before an erase; a run that names none is on mains power.
  PowerSource& power = SteadyMainsPower();
  // What holds sleep and shutdown off while an operation erases; a run that names none asks
  // nothing.
  SleepInhibitor& sleep = NoSystemToAsk();
};

struct RunContext {
  Console& console;
  Clock& clock;
  WorkingFolder folder;
  ToolSettings settings;         // loaded at start
  ChipProfile profile;           // set by a recognised identification
  RedriverParameters redriver;   // saved before an update
  FirmwareBuffer firmware;       // read before an update

  explicit RunContext(const Environment& env) : console(env.console), clock(env.clock), folder(env.folder) {}
};

}  // namespace pd
