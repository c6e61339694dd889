/*
 * Turns each I2C_RDWR call into timed reads and writes on the simulated controller and one
 * transcript line. The handler writes down the request, checks the addresses, runs the messages in
 * order and then moves the clock on. Model, clock and transcript are held by reference, so they
 * must outlive the handler.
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

}  // namespace

BusHandler ModelOnBus(sim::PdController& model, sim::SimClock& clock, std::uint32_t busHz, std::uint16_t address,
                      std::vector<std::string>& transcript) {
  return [&model, &clock, busHz, address, &transcript](std::vector<BusMessage>& messages) -> int {
    const std::uint64_t period = 1'000'000'000ull / busHz;
    const std::uint64_t start = clock.NowNanoseconds();

    std::string line = "t=" + std::to_string(start / 1000);
    std::size_t moved = 0;
    std::span<std::uint8_t> readBack;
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
    line += "  => ";

    const bool reads = messages.back().IsRead();
    for (const BusMessage& m : messages) {
      // One wrong address fails the whole call before the model sees any message. At 400 kHz a
      // period is 2500 ns, so the 11 periods take 27.5 us.
      if (m.Address != address) {
        // Nobody acknowledges the address: start, address byte, stop.
        clock.PassBusTime((1 + 9 + 1) * period);
        transcript.push_back(line + (reads ? "SlaveAddressNotAcknowledged 0 :" : "SlaveAddressNotAcknowledged 0"));
        return -ENXIO;
      }
    }

    // Each message: a start (or repeated start), the address byte and its bytes; one stop at the end.
    std::uint64_t at = start;
    for (BusMessage& m : messages) {
      if (m.IsRead()) {
        // A read is answered as of the end of its address byte, while a write takes effect after
        // its last byte.
        model.Read(m.Data, at + (1 + 9) * period);
        readBack = m.Data;
      } else {
        model.Write(m.Data, at + (1 + 9 * (1 + m.Data.size())) * period);
      }
      at += (1 + 9 * (1 + m.Data.size())) * period;
      moved += m.Data.size();
    }
    // The clock moves once for the whole call. Writing 2 bytes and reading 4 takes 28 + 46 + 1 =
    // 75 periods, or 187.5 us at 400 kHz.
    clock.PassBusTime(at + period - start);

    line += "FullTransfer " + std::to_string(moved);
    if (reads) {
      line += " :";
      if (!readBack.empty()) {
        line += ' ';
        AppendHex(line, readBack);
      }
    }
    transcript.push_back(std::move(line));
    return static_cast<int>(messages.size());
  };
}

}  // namespace pd::test
