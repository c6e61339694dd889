/*
 * Decides before the first transfer whether a run may open its device: the settings are checked
 * against the recorded run, and only then is a recorded failed opening repeated, as an exception
 * or as false.
 */
#include "sim/replay.h"

#include <cstdio>

#include "flashtool/i2c/i2c.h"

namespace pd::sim {

bool ReplayOpening(const Recording& recording, const I2cConnectionSettings& settings) {
  const std::uint32_t speedKHz = BusSpeedHz(settings.BusSpeed) / 1000;
  // A recording without a Run entry gives nothing to compare, so the address and speed check is
  // skipped.
  if (recording.Run && (recording.Run->SlaveAddress != settings.SlaveAddress || recording.Run->SpeedKHz != speedKHz)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  ": the recorded run opened slave address 0x%02X at %u kHz, this run opens 0x%02X at %u kHz",
                  static_cast<unsigned>(recording.Run->SlaveAddress), static_cast<unsigned>(recording.Run->SpeedKHz),
                  static_cast<unsigned>(settings.SlaveAddress), static_cast<unsigned>(speedKHz));
    throw ReplayError(recording.Name + ", line " + std::to_string(recording.RunLine) + text);
  }
  if (!recording.FailedOpening) return true;
  const TranscriptOpening& failed = *recording.FailedOpening;
  if (!failed.Threw) return false;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(failed.Code));
  // A recorded failure without text still gets a message, built from its code in hex.
  throw PlatformException(failed.Code, failed.Message.empty() ? std::string("the recorded platform call failed with ") + code
                                                              : failed.Message);
}

}  // namespace pd::sim
