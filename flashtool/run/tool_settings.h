// The settings record: what PDcheck.ini, dummyByte.ini and OutputPath.ini say, filled once at the
// start of a run and then only read (loading them is the entry's job).
#pragma once

#include <cstdint>
#include <string>

namespace pd {

struct ToolSettings {
  bool CheckPD = false;      // refuse a chip whose id2 is 6 in the update
  bool FwVerStyle = false;   // version check in hexadecimal (else decimal)
  bool ReDriverSet = false;  // save the redriver parameters before an update, restore after reset
  std::uint8_t DummyByte = 0x00;  // first byte of the TCPC exit's first write
  std::string OutputPath;    // prefix of ManualRead.bin; its folders are made at load
};

}  // namespace pd
