// Operation W: the full update of the controller's firmware.
#include <cstdint>
#include <span>

#include "flashtool/controller/flash_pages.h"
#include "flashtool/controller/operations.h"
#include "flashtool/controller/primitives.h"
#include "flashtool/controller/redriver.h"
#include "flashtool/os/interruption.h"

namespace pd {
namespace {

constexpr const char* kVerdictFile = "LogResult.txt";
// Text-mode line end, the same bytes on every system.
constexpr const char* kPass = "PASS\r\n";
constexpr const char* kFail = "FAIL\r\n";
constexpr std::uint8_t kGxChip = 6;  // id2 of the chip that CheckPD refuses
constexpr unsigned char kProgressMark = 0xDB;

void WriteVerdict(RunContext& run, bool pass) {
  // A verdict file that cannot be written is not reported.
  run.folder.Write(kVerdictFile, pass ? kPass : kFail);
}

// One mark after every odd-numbered block.
void Progress(RunContext& run, std::int32_t block) {
  if (block % 2 == 1) run.console.Out("%c", kProgressMark);
}

// Erase, program, verify and, only when every block matched, the signature. Runs in flash mode;
// true for PASS.
bool WriteImage(I2cDevice& device, RunContext& run) {
  const FirmwareBuffer& firmware = run.firmware;
  const std::int32_t blocks = firmware.BlockCount();
  run.console.Out("Start Erase All!\n");
  if (!EraseChip(device, run)) {
    run.console.Out("Erase Fail,EXIT!\n");
    return false;
  }
  run.console.Out("Erase All OK!\n");

  run.console.Out("Programming:");
  const std::span<const std::uint8_t> image(firmware.Bytes);
  for (std::int32_t i = 0; i < blocks; ++i) {
    const auto block = image.subspan(static_cast<std::size_t>(i) * kFlashBlockSize).first<kFlashBlockSize>();
    // Whatever did not reach the flash fails the verify.
    ProgramBlock(device, run, static_cast<std::uint16_t>(i * kPagesPerBlock), block);
    Progress(run, i);
  }
  run.console.Out("\n");

  run.console.Out("Verify     :");
  bool pass = true;
  for (std::int32_t i = 0; i < blocks; ++i) {
    if (!VerifyBlock(device, run, i, firmware)) pass = false;
    Progress(run, i);
  }
  run.console.Out("\n");
  if (!pass) return false;

  run.console.Out("Programming signature!!\n");
  if (!WriteSignature(device, run, firmware.Signature)) {
    // Without its signature the new firmware does not start: never a PASS.
    run.console.Out("Programming signature Fail!!\n");
    return false;
  }
  return true;
}

void RunUpdate(I2cDevice& device, RunContext& run) {
  const std::int64_t start = run.clock.ProcessClockMilliseconds();
  run.console.Err("Start Flash\n");
  if (run.settings.ReDriverSet) SaveRedriverParameters(device, run);
  ExitTcpcMode(device, run);

  ChipId id{};
  const bool recognised = ReadChipId(device, run, id);
  run.console.Out("Chip ID: %0X %0X %0X %0X\n", id[0], id[1], id[2], id[3]);

  // Refusals before flash mode: the controller stays out of TCPC mode, not reset.
  if (run.settings.CheckPD && id[2] == kGxChip) {
    run.console.Out("Can not use PD flash in Gx,exit!!\n");
    return;
  }
  if (!recognised) {
    // Its profile would be a guess, and erasing a chip we cannot program again can brick it.
    run.console.Out("Chip ID not supported,EXIT!\n");
    WriteVerdict(run, false);
    return;
  }
  const std::int32_t blocks = run.firmware.BlockCount();
  const std::int32_t reachable = AddressableBlocks(run.profile);
  if (blocks > reachable) {
    // Blocks past the address range would wrap onto the start of the flash.
    run.console.Out("Bin file too large for this chip: %d K, flash address range %d K,EXIT!\n", blocks, reachable);
    WriteVerdict(run, false);
    return;
  }

  EnterFlashMode(device, run);
  const bool pass = WriteImage(device, run);
  LeaveFlashMode(device, run);
  run.console.Out("Start Reset!\n");
  ResetController(device, run);

  const std::int64_t end = run.clock.ProcessClockMilliseconds();
  run.console.Out("Complete!!\n");
  const float seconds = static_cast<float>(end - start) * 0.001f;
  run.console.Out("Used Time= %f s\n", static_cast<double>(seconds));
  WriteVerdict(run, pass);
}

}  // namespace

void UpdateFlash(I2cDevice& device, RunContext& run) {
  // Out of TCPC mode, the update runs to its verdict before a request to stop takes effect.
  InterruptionGuard hold;
  try {
    RunUpdate(device, run);
  } catch (...) {
    // The run ends through the entry's error report; the verdict file must not keep an old PASS.
    WriteVerdict(run, false);
    throw;
  }
}

}  // namespace pd
