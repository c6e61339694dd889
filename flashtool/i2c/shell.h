// The interactive I2C shell: single write, read and write-read transfers typed by hand.
#pragma once

#include "flashtool/i2c/i2c.h"
#include "flashtool/os/console.h"

namespace pd {

// Reads commands from the console until "quit", the end of input, or an error (which passes to
// the caller).
void RunShell(I2cDevice& device, Console& console);

}  // namespace pd
