// Settings files: PDcheck.ini, dummyByte.ini, OutputPath.ini in the working folder.
#pragma once

#include <cstdint>
#include <string>

#include "flashtool/os/console.h"
#include "flashtool/os/files.h"

namespace pd {

struct ToolSettings {
  bool CheckPD = false;      // refuse a chip whose id2 is 6 in the update
  bool FwVerStyle = false;   // version check in hexadecimal (else decimal)
  bool ReDriverSet = false;  // save the redriver parameters before an update, restore after reset
  std::uint8_t DummyByte = 0x00;  // first byte of the TCPC exit's first write
  std::string OutputPath;    // prefix of ManualRead.bin; its folders are made at load
};

// Reads the three files, prints their echo lines and runs the output-folder step. Missing files
// leave their values at the start values and print nothing.
ToolSettings LoadSettings(const WorkingFolder& folder, Console& console);

// Prints the path's length, then walks it: every prefix that ends in a separator is created as
// a folder when nothing of that name exists, or reported when it does.
void PrepareOutputFolder(const WorkingFolder& folder, Console& console, const std::string& outputPath);

}  // namespace pd
