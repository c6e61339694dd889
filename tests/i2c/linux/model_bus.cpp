/*
 * Turns a bus call into timed reads and writes on a controller model. The handler checks every
 * address first, then runs the messages in order on a running bus time, and moves the clock once
 * at the end. The request text is built before the transfer and completed with its outcome.
 */
#include "tests/i2c/linux/model_bus.h"

#include <cerrno>

#include "flashtool/os/console.h"

namespace pd::test {
namespace {

// Bytes as upper-case hexadecimal pairs, one blank between them.
void AppendHex(std::string& line, std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) line += Format(i ? " %02X" : "%02X", bytes[i]);
}

// The call as the transcript's request: "t=<us> WR FF C0 / 4  => ".
std::string Request(const std::vector<BusMessage>& messages, std::uint64_t startNs) {
  // Whole microseconds, cut off rather than rounded: 27500 ns prints as t=27.
  std::string line = "t=" + std::to_string(startNs / 1000);
  if (messages.size() == 2 && !messages[0].IsRead() && messages[1].IsRead()) {
    line += " WR ";
    AppendHex(line, messages[0].Data);
    line += " / " + std::to_string(messages[1].Data.size());
  } else if (messages.size() == 1) {
    if (messages[0].IsRead()) {
      line += " R / " + std::to_string(messages[0].Data.size());
    } else {
      line += " W ";
      AppendHex(line, messages[0].Data);
    }
  } else {
    line += " messages " + std::to_string(messages.size());
  }
  return line + "  => ";
}

}  // namespace

BusHandler ModelOnBus(sim::PdController& model, sim::SimClock& clock, std::uint32_t busHz, std::uint16_t address,
                      std::vector<std::string>* transcript) {
  // The handler keeps references and the transcript pointer, so model, clock and transcript must
  // outlive it.
  return [&model, &clock, busHz, address, transcript](std::vector<BusMessage>& messages) -> int {
    const std::uint64_t period = 1'000'000'000ull / busHz;
    const std::uint64_t start = clock.NowNanoseconds();
    const std::string line = transcript ? Request(messages, start) : std::string();
    // Needs at least one message; the last one decides whether the line ends in a read part.
    const bool reads = messages.back().IsRead();
    for (const BusMessage& m : messages) {
      if (m.Address != address) {
        // Nobody acknowledges the address: start, address byte, stop.
        clock.PassBusTime((1 + 9 + 1) * period);
        if (transcript) {
          transcript->push_back(line + (reads ? "SlaveAddressNotAcknowledged 0 :" : "SlaveAddressNotAcknowledged 0"));
        }
        return -ENXIO;
      }
    }

    // Each message: a start (or repeated start), the address byte and its bytes; one stop at the end.
    std::size_t moved = 0;
    // Views the latest read's buffer, so with several reads only the last is printed, while moved
    // counts them all.
    std::span<std::uint8_t> readBack;
    std::uint64_t at = start;
    for (BusMessage& m : messages) {
      if (m.IsRead()) {
        // A read is answered once the address byte is through; a write takes effect after its last
        // byte.
        model.Read(m.Data, at + (1 + 9) * period);
        readBack = m.Data;
      } else {
        model.Write(m.Data, at + (1 + 9 * (1 + m.Data.size())) * period);
      }
      at += (1 + 9 * (1 + m.Data.size())) * period;
      moved += m.Data.size();
    }
    // WR FF C0 / 4 takes 28 + 46 + 1 = 75 periods, 187.5 us at 400 kHz.
    clock.PassBusTime(at + period - start);

    if (transcript) {
      std::string done = line + "FullTransfer " + std::to_string(moved);
      if (reads) {
        done += " :";
        if (!readBack.empty()) {
          done += ' ';
          AppendHex(done, readBack);
        }
      }
      transcript->push_back(std::move(done));
    }
    return static_cast<int>(messages.size());
  };
}

}  // namespace pd::test
