// The interactive shell against the virtual PD controller: the input is what is typed.
#include <cstdint>
#include <string>

#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/shell.h"
#include "fuzz/scratch.h"
#include "tests/support/capturing_console.h"
#include "sim/sim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pd;
  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  bus.KeepTranscript(false);
  sim::AddDefaultBench(bus);
  std::unique_ptr<I2cDevice> device = OpenDevice(bus, 0x40, true);
  CapturingConsole console{std::string(fuzz::AsText(data, size))};
  RunShell(*device, console);
  return 0;
}
