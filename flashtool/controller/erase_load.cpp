// Whole-flash erase (operation C) and flash read-back into a file (operation L).
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "flashtool/controller/flash_pages.h"
#include "flashtool/controller/flash_session.h"
#include "flashtool/controller/operations.h"
#include "flashtool/controller/primitives.h"
#include "flashtool/controller/step.h"
#include "flashtool/os/interruption.h"

namespace pd {
namespace {

// The block count as the standard string-to-integer conversion reads it: leading white space and a
// sign accepted, reading stops at the first non-digit ("12abc" is 12). Nothing when the text holds
// no number or the number does not fit 32 bits.
std::optional<std::int32_t> ParseBlockCount(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long long value = std::strtoll(begin, &end, 10);
  if (end == begin) return std::nullopt;
  if (errno == ERANGE || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

// Refuses, with an error, a count past what the profile's addressing reaches.
bool CountReachable(RunContext& run, std::int32_t count) {
  const std::int32_t reachable = AddressableBlocks(run.profile);
  if (count > reachable) {
    throw wexception(Format("Block count %d is more than the %d blocks this chip's flash addressing reaches; nothing was read",
                            count, reachable));
  }
  return true;
}

// Reads `count` blocks from the start of the flash into `file`, then closes it. A write that fails
// ends the reading there (the file can take no more); its reason is given back, and the session
// still leaves flash mode and resets the controller before the failure is reported.
std::optional<std::string> LoadBlocks(I2cDevice& device, RunContext& run, std::int32_t count, OutputFile& file) {
  run.console.Out("Load     :");
  std::array<std::uint8_t, kFlashBlockSize> block;
  std::string reason;
  for (std::int32_t i = 0; i < count; ++i) {
    block.fill(0);
    InStep(Format("reading block %d", i), [&] { ReadBlock(device, run, static_cast<std::uint16_t>(4 * i), block); });
    if (!file.Append(std::string_view(reinterpret_cast<const char*>(block.data()), block.size()), reason)) {
      run.console.Out("\n");
      return Format("%s, while saving block %d of %d; the file is incomplete", reason.c_str(), i + 1, count);
    }
    ShowBlockProgress(run, i);
  }
  run.console.Out("\n");
  if (!file.Close(reason)) return reason;
  return std::nullopt;
}

}  // namespace

void EraseFlash(I2cDevice& device, RunContext& run) {
  run.console.Out("Clear Chip Flash State...\n");
  // Out of TCPC mode, the operation runs to its end before a request to stop takes effect.
  InterruptionGuard hold;
  RunFlashSession(device, run,
                  {.admit =
                       [&](const ChipId& id, bool recognised) {
                         if (recognised) return true;
                         // Erasing a chip of unknown access settings could leave it unusable: nothing is erased.
                         run.console.Out("Unknown Chip ID: %0X %0X %0X %0X,Chip not erased!!", id[0], id[1], id[2], id[3]);
                         return false;
                       },
                   .work =
                       [&] {
                         const bool erased = InStep("erasing the flash", [&] { return EraseChip(device, run); });
                         run.console.Out(erased ? "Chip Erase Success!!" : "Chip Erase Fail!!");
                       }});
}

void LoadFlash(I2cDevice& device, RunContext& run, const std::string& fileName, const std::string& countText) {
  run.console.Out("Load Flash,Create Load.bin\n");
  // Created (or emptied) first, so a run that stops below leaves an empty file, not an old one.
  // A read-back that cannot be saved is not read at all.
  std::string reason;
  OutputFile file = run.folder.Create(fileName, reason);
  if (!file.IsOpen()) {
    throw wexception("Cannot create \"" + fileName + "\": " + reason + "; nothing was read");
  }
  const std::optional<std::int32_t> count = ParseBlockCount(countText);
  if (!count) {
    throw wexception("Block count \"" + countText + "\" is not a number in the range of a 32-bit integer; nothing was read");
  }
  InterruptionGuard hold;
  std::optional<std::string> failure;
  // An unrecognised chip is read with the profile as it stands.
  RunFlashSession(device, run,
                  {.admit = [&](const ChipId&, bool) { return CountReachable(run, *count); },
                   .work = [&] { failure = LoadBlocks(device, run, *count, file); },
                   .reset = true});
  if (failure) throw wexception("Cannot write \"" + fileName + "\": " + *failure);
  run.console.Out("Complete!!");
}

}  // namespace pd
