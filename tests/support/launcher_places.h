// A PC of its own for each launcher a test runs. The launcher keeps its run lock, its log and the
// record of a confirmed update in fixed places of the PC, which no switch of the product moves.
// So a test runs it where those places are private:
//   POSIX: in a mount namespace of its own (unshare), /var/log, /var/lib and /run/lock there
//          being folders of the test (open to every user, as a launcher run as nobody needs);
//   Windows: the test's Wine prefix already is a PC of its own (its registry, its ProgramData).
#pragma once

#ifndef _WIN32
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {

class LauncherPlaces {
 public:
  LauncherPlaces() {
#ifndef _WIN32
    for (const char* place : {"log", "lib", "lock"}) {
      std::filesystem::create_directory(root_ / place);
      std::filesystem::permissions(root_ / place, std::filesystem::perms::all | std::filesystem::perms::sticky_bit);
    }
#endif
  }

  // Where the launcher's /var/log, /var/lib and /run/lock are (POSIX).
  std::filesystem::path Log() const { return root_ / "log"; }
  std::filesystem::path Lib() const { return root_ / "lib"; }
  std::filesystem::path Lock() const { return root_ / "lock"; }

  // The command line that runs `program` with `args` on this PC.
  std::vector<std::string> Command(const std::filesystem::path& program, const std::vector<std::string>& args) const {
#ifdef _WIN32
    std::vector<std::string> command{program.string()};
#else
    std::vector<std::string> command{"/usr/bin/unshare", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) command.push_back("--map-root-user");
    command.insert(command.end(),
                   {"/bin/sh", "-c",
                    "mount --bind \"$0/log\" /var/log && mount --bind \"$0/lib\" /var/lib && "
                    "mount --bind \"$0/lock\" /run/lock && exec \"$@\"",
                    root_.path().string(), program.string()});
#endif
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

  // RunProcess for `program` on this PC.
  ProcessResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const std::string& input = {}) const {
    const std::vector<std::string> command = Command(program, args);
    return RunProcess(command[0], {command.begin() + 1, command.end()}, cwd, input);
  }

 private:
  TempDir root_;
};

}  // namespace pd::test
