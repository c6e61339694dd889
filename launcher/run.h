// The launcher's run: write the payloads, pause, run the flash tool's full update, wait for it,
// delete what was written and the verdict file, and tell the outcome by the exit code.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "flashtool/os/clock.h"
#include "flashtool/os/console.h"

namespace pd::launcher {

// What the run needs of the platform. File names are relative to the folder the launcher works
// in (its current directory), which is also where the program runs.
class LauncherSystem {
 public:
  virtual ~LauncherSystem() = default;

  // The bytes the package carries under this type and name (compared without regard to case);
  // nothing when it carries none.
  virtual std::optional<std::span<const unsigned char>> FindPayload(std::string_view type,
                                                                    std::string_view name) = 0;

  // Creates the file with exactly these bytes, replacing a file of that name. With `program` set
  // the file is made executable and held so that nobody can change or replace it before
  // StartAndWait starts it. On failure puts the system's reason into `reason` and leaves behind
  // nothing it created.
  virtual bool WritePayload(std::string_view fileName, std::span<const unsigned char> bytes, bool program,
                            std::string& reason) = 0;

  // How a start ended.
  enum class Start {
    Ran,         // the program ran and has ended
    Failed,      // it could not be started; `reason` says why
    Cancelled,   // a stop request came before it could run: it never ran
  };

  // Starts the program written last (never a program found by a search of the program path),
  // hands it the command line (its first word is the program's own name), lets it share the
  // console and waits for it to end, without a time limit. The program is made ready first and
  // let run only after one more look for a held stop request (see flashtool/os/interruption.h),
  // so that no request between the caller's own look and the program's start is passed over.
  virtual Start StartAndWait(std::string_view commandLine, std::string& reason) = 0;

  // The first bytes of a regular file (enough for a one-line verdict); nothing when it cannot be
  // read.
  virtual std::optional<std::string> ReadSmallFile(std::string_view fileName) = 0;

  // Deletes the file; a file that is missing or cannot be deleted is passed over.
  virtual void Remove(std::string_view fileName) = 0;

  // For tests: `hook` is called in StartAndWait's start window, with the process id of the
  // program made ready but not yet running, just before the last look for a stop request.
  void OnStartWindow(std::function<void(long processId)> hook) { inStartWindow_ = std::move(hook); }

 protected:
  void InStartWindow(long processId) const {
    if (inStartWindow_) inStartWindow_(processId);
  }

 private:
  std::function<void(long)> inStartWindow_;
};

// The platform's own system for the current directory (posix/ or win32/).
std::unique_ptr<LauncherSystem> MakeSystem();

// One run of the package. Returns the exit code: 0 when the flash tool's verdict was PASS, 1
// when it was FAIL or missing, when a payload could not be written or the tool not started.
// Stop requests are held for the whole run (see flashtool/os/interruption.h): one that came
// before the tool started to run cancels the run, its files removed; one that came later waits
// for the tool and the clean-up. The caller honours it afterwards.
int RunPackage(LauncherSystem& system, Clock& clock, Console& console);

}  // namespace pd::launcher
