// Runs a built executable as a process and collects what it printed.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace pd::test {

struct ProcessResult {
  int ExitCode = -1;
  std::string Out;
  std::string Err;
};

// Starts `exe` with `args` (argument 0 is `exe` itself) in folder `cwd`, feeds `input` to its
// standard input and waits for it.
ProcessResult RunProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const std::string& input = {});

}  // namespace pd::test
