// The launcher's run: write the payloads, pause, run the flash tool's full update, wait for it,
// delete what was written and the verdict file, and tell the outcome by the exit code.
#pragma once

#include <filesystem>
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

  // The exit code of the program StartAndWait ran last; nothing before one ran.
  std::optional<int> LastExitCode() const { return lastExitCode_; }

  // ---- A run on a PC of a fleet: one at a time, a log, a record of the confirmed update ----

  // How taking the PC's run lock ended.
  enum class RunLock {
    Held,         // this run holds it until the system is destroyed or the process ends
    Busy,         // another run holds it
    Unavailable,  // the system could not make it (`reason` says why); the run goes on unlocked
  };
  // Takes the lock that lets one run of the package at a time work on this PC. Writes nothing a
  // user sees and nothing into the current folder. A run that ends in any way lets it go.
  virtual RunLock LockRun(std::string& reason) = 0;

  // Runs the program written last with this command line, like StartAndWait but with its
  // standard output and error collected into `output` (at most 64 KB; the rest is dropped)
  // instead of shown. No start window: a stop request ends it as it would any program.
  virtual Start RunQuietly(std::string_view commandLine, std::string& output, int& exitCode, std::string& reason) = 0;

  // The environment the started programs get: a variable's value (nothing when unset), and
  // setting or (with nothing) removing one.
  virtual std::optional<std::string> Variable(std::string_view name) = 0;
  virtual void SetVariable(std::string_view name, const std::optional<std::string>& value) = 0;

  // The time now in UTC, ISO 8601 to the second ("2026-12-16T18:53:02Z").
  virtual std::string UtcNow() = 0;

  // The folder where the PC keeps the package's log and the recordings of its runs, made when
  // missing; nothing, with the reason, when it cannot be made.
  virtual std::optional<std::filesystem::path> LogFolder(std::string& reason) = 0;

  // What a confirmed update leaves for a deployment engine's detection rule.
  struct UpdateRecord {
    std::string FirmwareVersion;  // "0.04"
    std::string UpdatedAt;        // UTC, ISO 8601
    std::string PackageVersion;   // the package's own version
  };
  // Replaces the record as a whole (a reader never sees half of one). False, with the reason,
  // when it could not be written.
  virtual bool WriteRecord(const UpdateRecord& record, std::string& reason) = 0;
  // Where the record is, for the log ("/var/lib/...", "HKLM\SOFTWARE\...").
  virtual std::string RecordPlace() = 0;

  // For tests: `hook` is called in StartAndWait's start window, with the process id of the
  // program made ready but not yet running, just before the last look for a stop request.
  void OnStartWindow(std::function<void(long processId)> hook) { inStartWindow_ = std::move(hook); }
  // For tests: `hook` is called by WritePayload for a program once its bytes are written, before
  // the file is opened again to be held.
  void OnProgramWritten(std::function<void(std::string_view fileName)> hook) { programWritten_ = std::move(hook); }

 protected:
  void InStartWindow(long processId) const {
    if (inStartWindow_) inStartWindow_(processId);
  }
  void ProgramWritten(std::string_view fileName) const {
    if (programWritten_) programWritten_(fileName);
  }
  std::optional<int> lastExitCode_;

 private:
  std::function<void(long)> inStartWindow_;
  std::function<void(std::string_view)> programWritten_;
};

// The platform's own system for the current directory (posix/ or win32/).
std::unique_ptr<LauncherSystem> MakeSystem();

// One run of the package. Returns the exit code: 0 when the flash tool's verdict was PASS and the
// controller then reported the image's version as running; kExitAnotherRun when another run of
// the package holds the PC; 1 otherwise (FAIL or no verdict, the new firmware not confirmed, a
// payload that could not be written, the tool not started).
// Around the update: the PC's run lock first; the controller's version read before the update;
// the record of a confirmed update; one block appended to the PC's log, with the update's wire
// recording kept beside it.
// Stop requests are held for the whole run (see flashtool/os/interruption.h): one that came
// before the tool started to run cancels the run, its files removed; one that came later waits
// for the tool and the clean-up. The caller honours it afterwards.
int RunPackage(LauncherSystem& system, Clock& clock, Console& console);

}  // namespace pd::launcher
