// The step an operation was at when the platform failed. A failed platform call ends the run
// through the entry's "Error: " line; on its way up it gains the step it ended, the way each
// layer adds what it was doing ("erasing the flash: The request could not be performed because
// of an I/O device error."), so the line says where the run stopped without the recording.
#pragma once

#include <string>
#include <utility>

#include "flashtool/i2c/i2c.h"

namespace pd {

// Runs `work` as the step `step` (lower case, no full stop: "erasing the flash", "programming
// block 12"). A PlatformException from it goes on with "<step>: " before its message and its code
// kept; everything else passes as it is. Steps do not nest: each names its own transfers.
template <typename Work>
decltype(auto) InStep(const std::string& step, Work&& work) {
  try {
    return std::forward<Work>(work)();
  } catch (const PlatformException& e) {
    throw PlatformException(e.code(), step + ": " + e.what());
  }
}

}  // namespace pd
