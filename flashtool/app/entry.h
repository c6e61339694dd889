// The flash tool's entry: settings, command line, dispatch of the one operation of a run, and
// the report of an error that ends it.
#pragma once

#include <string>
#include <vector>

#include "flashtool/run/run.h"

namespace pd {

// `args[0]` is the program's name as started; the rest are the arguments, as UTF-8 text.
// Returns the exit code.
int ToolMain(const std::vector<std::string>& args, const Environment& env);

// "-explain <recording>": the operation that reads a recording and explains its run, touching no
// bus and reading no settings. Its exit code: 0 when the recorded run passed, 1 when it did not,
// 2 when the file is no recording (the reason on the standard error stream).
bool IsExplainCommand(const std::vector<std::string>& args);
int ExplainCommand(const std::vector<std::string>& args, Console& console, const WorkingFolder& folder);

}  // namespace pd
