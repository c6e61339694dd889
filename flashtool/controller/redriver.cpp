#include "flashtool/controller/redriver.h"

#include <array>

#include "flashtool/controller/poll.h"
#include "flashtool/controller/primitives.h"

namespace pd {
namespace {

constexpr int kHandOverPolls = 6;
constexpr std::uint8_t kHandOverDone = 0x00;
constexpr std::uint8_t kNoHandOverParameter = 0x00;  // first parameter 0: nothing to hand over

}  // namespace

void SaveRedriverParameters(I2cDevice& device, RunContext& run) {
  std::array<std::uint8_t, 6> parameters{};
  Send(device, frames::kRedriverRead, {}, std::array{reg::kRedriver}, parameters);

  run.console.Out(" Redriver Parameter=");
  for (std::size_t i = 0; i < parameters.size(); ++i) {
    run.redriver.Bytes[i] = parameters[i];
    run.console.Out("0x%X ", parameters[i]);
  }
  run.console.Out("\n");
  run.redriver.Saved = true;

  if (parameters[0] == kNoHandOverParameter) return;
  Send(device, frames::kHandOverRequest, {}, std::array{reg::kHandOver, reg::kHandOverRequest});
  // Not handed over after the last read: the update goes on as it would after a hand-over.
  const std::array handOver{reg::kHandOver};
  PollRegister(
      device, frames::kHandOverRead, handOver, EmptyRead::ReadsZero, [](std::uint8_t state) { return state == kHandOverDone; },
      [](int reads) { return reads < kHandOverPolls; });
}

}  // namespace pd
