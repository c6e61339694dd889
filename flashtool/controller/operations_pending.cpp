// Operations whose work is not built yet: each answers so instead of pretending to work.
#include "flashtool/controller/operations.h"

namespace pd {

void EraseFlash(I2cDevice&, RunContext&) { throw wexception("the flash erase is not built yet"); }
void LoadFlash(I2cDevice&, RunContext&, const std::string&, const std::string&) {
  throw wexception("the flash read-back is not built yet");
}
void ExitTcpcModeWithStatus(I2cDevice&, RunContext&) { throw wexception("the TCPC exit is not built yet"); }
std::vector<std::uint8_t> ManualTransfer(I2cDevice&, std::uint8_t, std::uint8_t, std::span<const std::uint8_t>) {
  throw wexception("the manual transfer is not built yet");
}

}  // namespace pd
