// Polling a one-byte register of the controller: the one loop behind the erase's busy wait, the
// wait for the restarted firmware and the redriver hand-over.
#pragma once

#include <cstdint>
#include <span>

#include "flashtool/controller/frames.h"
#include "flashtool/i2c/i2c.h"

namespace pd {

// What a poll saw.
struct PollResult {
  bool Met = false;       // the condition held on the last read
  std::uint8_t Last = 0;  // the value of the last read
  int Reads = 0;          // reads made
  // The last read's transfer status: other than FullTransfer, Last is no value read.
  I2cTransferStatus LastStatus = I2cTransferStatus::FullTransfer;
};

// What a read that delivers nothing leaves as its value.
enum class EmptyRead {
  ReadsZero,  // every read starts from 0
  KeepsLast,  // the value of the read before stays (0 before the first)
};

// S a+W reg Sr a+R v P (the one-byte read `frame`), repeated until `met(v)`. After each read that
// does not meet it, `again(reads)` says whether to read once more, and waits first where the
// caller paces its reads. The limit, and what to do when the condition was never met, stay with
// the caller.
template <typename Met, typename Again>
PollResult PollRegister(I2cDevice& device, const Frame& frame, std::span<const std::uint8_t> reg, EmptyRead empty, Met met,
                        Again again) {
  PollResult result;
  for (;;) {
    if (empty == EmptyRead::ReadsZero) result.Last = 0;
    result.LastStatus = Send(device, frame, {}, reg, std::span<std::uint8_t>(&result.Last, 1)).Status;
    ++result.Reads;
    if (met(result.Last)) {
      result.Met = true;
      return result;
    }
    if (!again(result.Reads)) return result;
  }
}

}  // namespace pd
