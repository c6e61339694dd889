// Redriver parameters kept across an update: read from the running firmware before the flash
// work, written back by ResetController once the new firmware runs.
#pragma once

#include "flashtool/i2c/i2c.h"
#include "flashtool/run/run.h"

namespace pd {

// S a+W A0 Sr a+R p0..p5 P into run.redriver (zeros where nothing was read), printed as
// " Redriver Parameter=0x.. " on one line. When p0 is not 0, asks for the hand-over:
// S a+W 1E 01 P, then up to six S a+W 1E Sr a+R v P back to back until v reads 0.
void SaveRedriverParameters(I2cDevice& device, RunContext& run);

}  // namespace pd
