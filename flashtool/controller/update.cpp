// Operation W: the full update of the controller's firmware.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "flashtool/controller/flash_pages.h"
#include "flashtool/controller/flash_session.h"
#include "flashtool/controller/operations.h"
#include "flashtool/controller/primitives.h"
#include "flashtool/controller/redriver.h"
#include "flashtool/controller/step.h"
#include "flashtool/run/tool_contract.h"
#include "flashtool/os/interruption.h"

namespace pd {
namespace {

constexpr const char* kVerdictFile = contract::kVerdictFile.data();  // a literal: ends with its NUL
// Text-mode line end, the same bytes on every system.
constexpr const char* kPass = "PASS\r\n";
constexpr const char* kFail = "FAIL\r\n";
constexpr std::uint8_t kGxChip = 6;  // id2 of the chip that CheckPD refuses

// Before anything is sent: a verdict file that could not be written at the end would leave an
// earlier run's verdict standing, or none, for an update that erased the flash. It is opened but
// not emptied, so an update refused here leaves it as it was.
void EnsureVerdictWritable(RunContext& run) {
  if (const std::optional<std::string> reason = run.folder.WhyNotWritable(kVerdictFile)) {
    throw wexception(Format("Cannot write the verdict file \"%s\": %s; nothing was sent to the controller", kVerdictFile,
                            reason->c_str()));
  }
}

void WriteVerdict(RunContext& run, bool pass) {
  std::string reason;
  if (!run.folder.Write(kVerdictFile, pass ? kPass : kFail, &reason)) {
    throw wexception(Format("Cannot write the verdict %s to \"%s\": %s", pass ? "PASS" : "FAIL", kVerdictFile,
                            reason.c_str()));
  }
}

// Erase, program, verify and, only when every block matched, the signature. Runs in flash mode;
// true for PASS.
bool WriteImage(I2cDevice& device, RunContext& run) {
  const FirmwareBuffer& firmware = run.firmware;
  const std::int32_t blocks = firmware.BlockCount();
  run.console.Out("Start Erase All!\n");
  if (!InStep("erasing the flash", [&] { return EraseChip(device, run); })) {
    run.console.Out("Erase Fail,EXIT!\n");
    return false;
  }
  run.console.Out("Erase All OK!\n");

  run.console.Out("Programming:");
  const std::span<const std::uint8_t> image(firmware.Bytes);
  for (std::int32_t i = 0; i < blocks; ++i) {
    const auto block = image.subspan(static_cast<std::size_t>(i) * kFlashBlockSize).first<kFlashBlockSize>();
    // Whatever did not reach the flash fails the verify.
    InStep(Format("programming block %d", i),
           [&] { ProgramBlock(device, run, static_cast<std::uint16_t>(i * kPagesPerBlock), block); });
    ShowBlockProgress(run, i);
  }
  run.console.Out("\n");

  run.console.Out("Verify     :");
  bool pass = true;
  for (std::int32_t i = 0; i < blocks; ++i) {
    if (!InStep(Format("verifying block %d", i), [&] { return VerifyBlock(device, run, i, firmware); })) pass = false;
    ShowBlockProgress(run, i);
  }
  run.console.Out("\n");
  if (!pass) return false;

  run.console.Out("Programming signature!!\n");
  const auto writeSignature = [&] {
    return InStep("programming the signature", [&] { return WriteSignature(device, run, firmware.Signature); });
  };
  SignatureWrite signature = writeSignature();
  if (signature == SignatureWrite::NotDelivered) {
    // A write cut short can leave part of the field programmed, and the controller boots any
    // field that is not all FF. Programming the same 16 bytes once more clears only the bits the
    // first write did not reach, so a whole second write leaves the whole signature.
    signature = writeSignature();
  }
  if (signature != SignatureWrite::Written) {
    // Without its signature the new firmware does not start: never a PASS.
    run.console.Out("Programming signature Fail!!\n");
    return false;
  }
  return true;
}

// Prints the identification; refusals before flash mode, each with its message. All but the Gx
// chip's refusal end with a FAIL verdict (`failed`).
bool Admit(RunContext& run, const ChipId& id, bool recognised, bool& failed) {
  run.console.Out("Chip ID: %0X %0X %0X %0X\n", id[0], id[1], id[2], id[3]);
  if (run.settings.CheckPD && id[2] == kGxChip) {
    run.console.Out("Can not use PD flash in Gx,exit!!\n");
    return false;
  }
  if (!recognised) {
    // Its profile would be a guess, and erasing a chip we cannot program again can brick it.
    run.console.Out("Chip ID not supported,EXIT!\n");
    failed = true;
    return false;
  }
  const std::int32_t blocks = run.firmware.BlockCount();
  const std::int32_t reachable = AddressableBlocks(run.profile);
  if (blocks > reachable) {
    // Blocks past the address range would wrap onto the start of the flash.
    run.console.Out("Bin file too large for this chip: %d K, flash address range %d K,EXIT!\n", blocks, reachable);
    failed = true;
    return false;
  }
  return true;
}

// The sequence up to its verdict: PASS (true), FAIL (false), or none for the Gx chip's refusal.
std::optional<bool> RunUpdate(I2cDevice& device, RunContext& run) {
  const std::int64_t start = run.clock.ProcessClockMilliseconds();
  run.console.Err("Start Flash\n");
  if (run.settings.ReDriverSet) InStep("saving the redriver parameters", [&] { SaveRedriverParameters(device, run); });

  bool pass = false;
  bool refusedWithFail = false;
  const bool flashed =
      RunFlashSession(device, run,
                      {.admit = [&](const ChipId& id, bool recognised) { return Admit(run, id, recognised, refusedWithFail); },
                       .work = [&] { pass = WriteImage(device, run); },
                       .reset = true,
                       .resetNotice = "Start Reset!\n"});
  if (!flashed) return refusedWithFail ? std::optional<bool>(false) : std::nullopt;

  const std::int64_t end = run.clock.ProcessClockMilliseconds();
  run.console.Out("Complete!!\n");
  const float seconds = static_cast<float>(end - start) * 0.001f;
  run.console.Out("Used Time= %f s\n", static_cast<double>(seconds));
  return pass;
}

}  // namespace

void UpdateFlash(I2cDevice& device, RunContext& run) {
  EnsureVerdictWritable(run);
  // Out of TCPC mode, the update runs to its verdict before a request to stop takes effect.
  InterruptionGuard hold;
  std::optional<bool> verdict;
  try {
    verdict = RunUpdate(device, run);
  } catch (...) {
    // The run ends through the entry's error report; the verdict file must not keep an old PASS.
    // That error is the one reported, whether this write succeeds or not.
    run.folder.Write(kVerdictFile, kFail);
    throw;
  }
  // A verdict that cannot be written ends the run with an error, never in silence.
  if (verdict) WriteVerdict(run, *verdict);
}

}  // namespace pd
