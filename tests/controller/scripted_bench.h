// A run against the scripted FakeBus, with one log in which transfers and delays stand in the
// order they happened (a transfer as a transcript writes it):
//   "W FF FE 5A A5"     a write
//   "WR FF C0 / 4"      a write-then-read of 4 bytes
//   "R / 2"             a read of 2 bytes
//   "sleep 5"           SleepMilliseconds(5)
//   "wait 500"          BusyWaitMicroseconds(500)
// The controller's answers come from `answer`; it fills the read buffer and returns a status.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "flashtool/run/run.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_bus.h"
#include "tests/support/fake_clock.h"

namespace pd::test {

std::string Hex(std::span<const std::uint8_t> bytes);

using Answer = std::function<I2cTransferStatus(const FakeTransfer&, std::span<std::uint8_t> in)>;

struct ScriptedBench {
  explicit ScriptedBench(WorkingFolder folder = WorkingFolder{});

  // Only the transfer lines of the log.
  std::vector<std::string> Transfers() const;

  std::vector<std::string> log;
  // Virtual time: sleeps and busy waits advance it and are logged; each transfer advances it by
  // `transferUs`.
  FakeClock clock{log};
  std::uint64_t transferUs = 100;
  CapturingConsole console;
  FakeBus bus;
  Answer answer;  // empty: every transfer is acknowledged and reads deliver nothing
  std::unique_ptr<I2cDevice> device;
  Environment env;
  RunContext run;
};

// An answer that fills reads after the write `out` with the replies in turn, the last one
// again once they are used up; other transfers go to `next`.
Answer Reply(std::vector<std::uint8_t> out, std::vector<std::vector<std::uint8_t>> replies, Answer next = {});

}  // namespace pd::test
