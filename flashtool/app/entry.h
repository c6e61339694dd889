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

}  // namespace pd
