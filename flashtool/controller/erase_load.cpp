// Whole-flash erase (operation C) and flash read-back into a file (operation L).
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "flashtool/controller/flash_pages.h"
#include "flashtool/controller/operations.h"
#include "flashtool/controller/primitives.h"
#include "flashtool/os/interruption.h"

namespace pd {
namespace {

constexpr char kProgressMark = static_cast<char>(0xDB);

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

}  // namespace

void EraseFlash(I2cDevice& device, RunContext& run) {
  run.console.Out("Clear Chip Flash State...\n");
  // Out of TCPC mode, the operation runs to its end before a request to stop takes effect.
  InterruptionGuard hold;
  ExitTcpcMode(device, run);
  ChipId id{};
  if (!ReadChipId(device, run, id)) {
    // Erasing a chip of unknown access settings could leave it unusable: nothing is erased.
    run.console.Out("Unknown Chip ID: %0X %0X %0X %0X,Chip not erased!!", id[0], id[1], id[2], id[3]);
    return;
  }
  EnterFlashMode(device, run);
  run.console.Out(EraseChip(device, run) ? "Chip Erase Success!!" : "Chip Erase Fail!!");
  LeaveFlashMode(device, run);
}

void LoadFlash(I2cDevice& device, RunContext& run, const std::string& fileName, const std::string& countText) {
  run.console.Out("Load Flash,Create Load.bin\n");
  // Created (or emptied) first, so a run that stops below leaves an empty file, not an old one.
  std::ofstream file(run.folder.Resolve(fileName), std::ios::binary | std::ios::trunc);
  const std::optional<std::int32_t> count = ParseBlockCount(countText);
  if (!count) {
    throw wexception("Block count \"" + countText + "\" is not a number in the range of a 32-bit integer; nothing was read");
  }
  InterruptionGuard hold;
  ExitTcpcMode(device, run);
  ChipId id{};
  ReadChipId(device, run, id);
  const std::int32_t reachable = AddressableBlocks(run.profile);
  if (*count > reachable) {
    throw wexception(Format("Block count %d is more than the %d blocks this chip's flash addressing reaches; nothing was read",
                            *count, reachable));
  }
  EnterFlashMode(device, run);
  run.console.Out("Load     :");
  std::array<std::uint8_t, kFlashBlockSize> block;
  for (std::int32_t i = 0; i < *count; ++i) {
    block.fill(0);
    ReadBlock(device, run, static_cast<std::uint16_t>(4 * i), block);
    file.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
    if (i % 2 == 1) run.console.Out("%c", kProgressMark);
  }
  run.console.Out("\n");
  file.close();
  LeaveFlashMode(device, run);
  ResetController(device, run);
  run.console.Out("Complete!!");
}

}  // namespace pd
