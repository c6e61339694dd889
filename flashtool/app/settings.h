// Settings files: PDcheck.ini, dummyByte.ini, OutputPath.ini in the working folder.
#pragma once

#include <string>

#include "flashtool/os/console.h"
#include "flashtool/os/files.h"
#include "flashtool/run/tool_settings.h"

namespace pd {

// Reads the three files, prints their echo lines and runs the output-folder step. Missing files
// leave their values at the start values and print nothing.
ToolSettings LoadSettings(const WorkingFolder& folder, Console& console);

// Prints the path's length, then walks it: every prefix that ends in a separator is created as
// a folder when nothing of that name exists, or reported when it does.
void PrepareOutputFolder(const WorkingFolder& folder, Console& console, const std::string& outputPath);

}  // namespace pd
