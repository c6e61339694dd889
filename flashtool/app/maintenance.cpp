#include "flashtool/app/maintenance.h"

namespace pd {

void CheckFirmwareVersion(I2cDevice&, RunContext&) { throw wexception("the version check is not built yet"); }
void RunTest(I2cDevice&, RunContext&) { throw wexception("the run test is not built yet"); }
void RunManualCommand(I2cDevice&, RunContext&, const ManualCommand&) {
  throw wexception("the manual command is not built yet");
}

}  // namespace pd
