// The operations of single transfers, outside the flash work: version check, run test, TCPC exit
// with its status, and the manual command.
#include <algorithm>
#include <array>
#include <span>
#include <string>
#include <vector>

#include "flashtool/controller/frames.h"
#include "flashtool/controller/operations.h"
#include "flashtool/controller/primitives.h"
#include "flashtool/run/tool_contract.h"

namespace pd {
namespace {

constexpr int kRunTestReads = 5000;
constexpr std::uint32_t kRunTestPauseUs = 50000;

bool Delivered(const I2cTransferResult& result) { return result.Status == I2cTransferStatus::FullTransfer; }

// Each byte in decimal with at least two digits: 00 04 -> "0004", 100 5 -> "10005".
std::string DecimalVersion(const std::array<std::uint8_t, 2>& v) { return Format("%02d%02d", v[0], v[1]); }

// Sends the bytes and reads `readLength` bytes back (one combined transfer when reading).
std::vector<std::uint8_t> ManualTransfer(I2cDevice& device, std::uint8_t writeLength, std::uint8_t readLength,
                                         std::span<const std::uint8_t> writeBytes) {
  const std::span<const std::uint8_t> out = writeBytes.first(std::min<std::size_t>(writeLength, writeBytes.size()));
  std::vector<std::uint8_t> in(readLength, 0);
  if (readLength == 0) {
    Send(device, frames::kManualWrite, {}, out);  // S a+W bytes P
    return {};
  }
  Send(device, frames::kManualWriteRead, {}, out, in);  // S a+W bytes Sr a+R bytes P
  return in;
}

}  // namespace

bool CheckFirmwareVersion(I2cDevice& device, RunContext& run) {
  std::array<std::uint8_t, 2> version{0, 0};
  const I2cTransferResult read = ReadFirmwareVersion(device, run, version);
  if (!Delivered(read)) {
    // No version stands where none was read, not even an earlier run's.
    run.console.Out("Fw version could not be read: %s\n", StatusName(read.Status));
    run.folder.Remove("Fwver.txt");
    return false;
  }
  if (run.settings.FwVerStyle) {
    run.console.Out("Fw version=%02X%02X\n", version[0], version[1]);
    run.folder.Write("Fwver.txt", Format("%02X%02X\r\n", version[0], version[1]));
  } else {
    run.console.Out("Fw version=%s\n", DecimalVersion(version).c_str());
    run.folder.Write("Fwver.txt", DecimalVersion(version));
  }
  return true;
}

std::string VersionText(const std::array<std::uint8_t, 2>& version) {
  return Format("%u.%02u", static_cast<unsigned>(version[0]), static_cast<unsigned>(version[1]));
}

namespace {

// F and Q: the image's version, the running firmware (waited for or asked once), its version held
// against the image's.
bool CompareRunningFirmware(I2cDevice& device, RunContext& run, bool wait) {
  // The signature field's version bytes: "KVO4470-PD", then these two, then the version as text.
  constexpr std::size_t kImageVersionAt = contract::kImageVersionOffset - kSignatureOffset;
  const std::array<std::uint8_t, 2> expected{run.firmware.Signature[kImageVersionAt],
                                             run.firmware.Signature[kImageVersionAt + 1]};
  run.console.Out("Image version=%s\n", VersionText(expected).c_str());

  const PollResult ready = wait ? WaitForFirmware(device, run) : ReadFirmwareReady(device);
  if (!ready.Met) {
    // A read that did not go through says nothing of the firmware: it is told as unread.
    const bool read = ready.LastStatus == I2cTransferStatus::FullTransfer;
    if (!read && wait) {
      run.console.Out("Register 1A could not be read: %s after %d polls\n", StatusName(ready.LastStatus), ready.Reads);
    } else if (!read) {
      run.console.Out("Register 1A could not be read: %s\n", StatusName(ready.LastStatus));
    } else if (wait) {
      run.console.Out("Fw not started: register 1A read %02X after %d polls\n", ready.Last, ready.Reads);
    } else {
      run.console.Out("Fw not running: register 1A read %02X\n", ready.Last);
    }
    return false;
  }
  std::array<std::uint8_t, 2> running{0, 0};
  const I2cTransferResult version = ReadFirmwareVersion(device, run, running);
  if (!Delivered(version)) {
    run.console.Out("Running version could not be read: %s\n", StatusName(version.Status));
    return false;
  }
  run.console.Out("Running version=%s\n", VersionText(running).c_str());
  if (running != expected) {
    run.console.Out("Fw version mismatch: the controller runs %s, the image holds %s\n", VersionText(running).c_str(),
                    VersionText(expected).c_str());
    return false;
  }
  run.console.Out("Fw %s is running\n", VersionText(running).c_str());
  return true;
}

}  // namespace

bool ConfirmFirmwareRunning(I2cDevice& device, RunContext& run) { return CompareRunningFirmware(device, run, true); }

bool QueryFirmwareRunning(I2cDevice& device, RunContext& run) { return CompareRunningFirmware(device, run, false); }

void RunTest(I2cDevice& device, RunContext& run) {
  // Each line reaches the file at once, so the log holds every read made before a failure ended
  // the run. A log that cannot be written is not reported.
  std::string ignored;
  OutputFile log = run.folder.Create("RunTest.txt", ignored);
  std::array<std::uint8_t, 2> version{0, 0};
  for (int i = 0; i < kRunTestReads; ++i) {
    ReadFirmwareVersion(device, run, version);
    const std::string text = DecimalVersion(version);
    run.console.Out("Fw version=%s\n", text.c_str());
    if (log.IsOpen()) log.Append(text + "\r\n", ignored);
    DelayMicroseconds(run, kRunTestPauseUs);
  }
}

void RunManualCommand(I2cDevice& device, RunContext& run, const ManualCommand& command) {
  const std::vector<std::uint8_t> read =
      ManualTransfer(device, static_cast<std::uint8_t>(command.SendCount), static_cast<std::uint8_t>(command.ReadCount),
                     command.SendBytes);
  std::string line = "Read Data=";
  for (std::uint8_t b : read) line += Format("%02X ", b);
  line += "\n";
  run.folder.Write(run.settings.OutputPath + "ManualRead.bin",
                   std::string(reinterpret_cast<const char*>(read.data()), read.size()));
  run.console.Out("%s", line.c_str());
}

void ExitTcpcModeWithStatus(I2cDevice& device, RunContext& run) {
  // S a+W FE 5A A5 P: the exit command alone, no dummy byte and no pause.
  const std::uint8_t exitCommand[] = {reg::kTcpcExit, reg::kTcpcExitKey0, reg::kTcpcExitKey1};
  switch (Send(device, frames::kTcpcExit, {}, exitCommand).Status) {
    case I2cTransferStatus::FullTransfer: run.console.Out(" Transfer OK!!\n"); break;
    case I2cTransferStatus::PartialTransfer: run.console.Out(" Non Ack!!\n"); break;
    case I2cTransferStatus::SlaveAddressNotAcknowledged: run.console.Out(" Address Fail!!\n"); break;
    case I2cTransferStatus::ClockStretchTimeout: run.console.Out(" Time out!!\n"); break;
    case I2cTransferStatus::UnknownError: run.console.Out(" Unknown Error!!\n"); break;
  }
}

}  // namespace pd
