/*
 * Carries out small operations on an opened device and leaves each result both on the console and
 * in a file. Two of them share ReadFirmwareVersion and print the two bytes it fills in, once or in
 * a paced loop; the third hands the user's own bytes to ManualTransfer and saves the answer.
 * Device errors are not caught here, so they end the operation.
 */
#include "flashtool/app/maintenance.h"

#include <array>
#include <fstream>

#include "flashtool/controller/operations.h"
#include "flashtool/controller/primitives.h"

namespace pd {
namespace {

constexpr int kRunTestReads = 5000;
constexpr std::uint32_t kRunTestPauseUs = 50000;

// Each byte in decimal with at least two digits: 00 04 -> "0004", 100 5 -> "10005".
std::string DecimalVersion(const std::array<std::uint8_t, 2>& v) { return Format("%02d%02d", v[0], v[1]); }

}  // namespace

void CheckFirmwareVersion(I2cDevice& device, RunContext& run) {
  std::array<std::uint8_t, 2> version{0, 0};
  ReadFirmwareVersion(device, run, version);
  // Bytes 10 05 (hex) give "1005" in hex style and "1605" in decimal style; the file ends in CR LF
  // only in hex style.
  if (run.settings.FwVerStyle) {
    run.console.Out("Fw version=%02X%02X\n", version[0], version[1]);
    run.folder.Write("Fwver.txt", Format("%02X%02X\r\n", version[0], version[1]));
  } else {
    run.console.Out("Fw version=%s\n", DecimalVersion(version).c_str());
    run.folder.Write("Fwver.txt", DecimalVersion(version));
  }
}

void RunTest(I2cDevice& device, RunContext& run) {
  // Flushed after every line, so the log holds every read made before a failure ended the run.
  std::ofstream log(run.folder.Resolve("RunTest.txt"), std::ios::binary | std::ios::trunc);
  std::array<std::uint8_t, 2> version{0, 0};
  for (int i = 0; i < kRunTestReads; ++i) {
    ReadFirmwareVersion(device, run, version);
    const std::string text = DecimalVersion(version);
    run.console.Out("Fw version=%s\n", text.c_str());
    log << text << "\r\n";
    log.flush();
    DelayMicroseconds(run, kRunTestPauseUs);
  }
}

void RunManualCommand(I2cDevice& device, RunContext& run, const ManualCommand& command) {
  // The counts narrow to 8 bits here, so only 0 to 255 pass unchanged.
  const std::vector<std::uint8_t> read =
      ManualTransfer(device, static_cast<std::uint8_t>(command.SendCount), static_cast<std::uint8_t>(command.ReadCount),
                     command.SendBytes);
  std::string line = "Read Data=";
  for (std::uint8_t b : read) line += Format("%02X ", b);
  line += "\n";
  // Path and name are joined as they are: the path must bring its own trailing separator.
  run.folder.Write(run.settings.OutputPath + "ManualRead.bin",
                   std::string(reinterpret_cast<const char*>(read.data()), read.size()));
  run.console.Out("%s", line.c_str());
}

}  // namespace pd
