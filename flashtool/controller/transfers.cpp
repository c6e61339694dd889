// Single transfers outside the flash work: the manual transfer and the TCPC exit with its status.
#include <algorithm>

#include "flashtool/controller/operations.h"
#include "flashtool/controller/primitives.h"

namespace pd {

std::vector<std::uint8_t> ManualTransfer(I2cDevice& device, std::uint8_t writeLength, std::uint8_t readLength,
                                         std::span<const std::uint8_t> writeBytes) {
  const std::span<const std::uint8_t> out = writeBytes.first(std::min<std::size_t>(writeLength, writeBytes.size()));
  std::vector<std::uint8_t> in(readLength, 0);
  if (readLength == 0) {
    device.WritePartial(out);  // S a+W bytes P
    return {};
  }
  device.WriteReadPartial(out, in);  // S a+W bytes Sr a+R bytes P
  return in;
}

void ExitTcpcModeWithStatus(I2cDevice& device, RunContext& run) {
  // S a+W FE 5A A5 P: the exit command alone, no dummy byte and no pause.
  const std::uint8_t exitCommand[] = {reg::kTcpcExit, reg::kTcpcExitKey0, reg::kTcpcExitKey1};
  switch (device.WritePartial(exitCommand).Status) {
    case I2cTransferStatus::FullTransfer: run.console.Out(" Transfer OK!!\n"); break;
    case I2cTransferStatus::PartialTransfer: run.console.Out(" Non Ack!!\n"); break;
    case I2cTransferStatus::SlaveAddressNotAcknowledged: run.console.Out(" Address Fail!!\n"); break;
    case I2cTransferStatus::ClockStretchTimeout: run.console.Out(" Time out!!\n"); break;
    case I2cTransferStatus::UnknownError: run.console.Out(" Unknown Error!!\n"); break;
  }
}

}  // namespace pd
