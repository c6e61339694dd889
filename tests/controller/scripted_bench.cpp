#include "tests/controller/scripted_bench.h"

#include <algorithm>
#include <cstdio>
#include <memory>

#include "flashtool/i2c/transcript.h"

namespace pd::test {

std::string Hex(std::span<const std::uint8_t> bytes) {
  std::string s;
  char b[4];
  for (std::uint8_t v : bytes) {
    std::snprintf(b, sizeof b, "%02X", v);
    if (!s.empty()) s += ' ';
    s += b;
  }
  return s;
}

ScriptedBench::ScriptedBench(WorkingFolder folder)
    : env{console, clock, bus, std::move(folder)}, run(env) {
  FakeBus::Controller& controller = bus.AddController("I2C1");
  controller.Slaves[0x40] = [this](const FakeTransfer& t, std::span<std::uint8_t> in) -> I2cTransferResult {
    log.push_back(FormatRequest(t.Kind, t.Out, t.ReadCount));
    clock.nowUs += transferUs;
    I2cTransferStatus status = answer ? answer(t, in) : I2cTransferStatus::FullTransfer;
    const std::size_t moved = status == I2cTransferStatus::FullTransfer ? t.Out.size() + in.size() : 0;
    return {status, static_cast<std::uint32_t>(moved)};
  };
  device = bus.FromId(controller.Id, I2cConnectionSettings{0x40, I2cBusSpeed::FastMode, true});
}

std::vector<std::string> ScriptedBench::Transfers() const {
  std::vector<std::string> out;
  for (const std::string& line : log) {
    // Delay lines start in lower case ("wait", "sleep"), so the capital letter is enough to tell
    // transfers apart.
    if (line.rfind("W", 0) == 0 || line.rfind("R", 0) == 0) out.push_back(line);
  }
  return out;
}

Answer Reply(std::vector<std::uint8_t> out, std::vector<std::vector<std::uint8_t>> replies, Answer next) {
  // Shared, because copies of the returned std::function must go on counting from the same turn.
  auto turn = std::make_shared<std::size_t>(0);
  return [out = std::move(out), replies = std::move(replies), next = std::move(next), turn](
             const FakeTransfer& t, std::span<std::uint8_t> in) -> I2cTransferStatus {
    if (t.Kind != I2cTransferKind::Write && t.Out == out && !replies.empty()) {
      // Replies 07, 05 are read as 07, 05, 05 and so on. The check for an empty list above keeps
      // size() - 1 from wrapping.
      const auto& reply = replies[std::min(*turn, replies.size() - 1)];
      ++*turn;
      std::copy_n(reply.begin(), std::min(reply.size(), in.size()), in.begin());
      return I2cTransferStatus::FullTransfer;
    }
    return next ? next(t, in) : I2cTransferStatus::FullTransfer;
  };
}

}  // namespace pd::test
