// What the launcher's run needs of the platform and of the PC it runs on: the payloads it
// carries, files in the folder it works in, the flash tool's starts, and the PC's places that a
// fleet trusts (the run lock, the record of a confirmed update, the log folder). Each platform
// has one system (posix/, win32/); the simulated package fills the PC's places from its bench's
// `pc` folder instead of the PC's own (simulated_pc.h).
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "launcher/pc_model.h"
#include "launcher/system_log.h"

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

  // Creates the file with exactly these bytes, replacing a file of that name, and holds it so
  // that no other account can change, replace or remove it until EndWork (the started programs
  // can read it). With `program` set the file is made executable; it is what StartAndWait and
  // RunQuietly start. Where the folder can be written by another account, the system may keep the
  // files in a private folder of its own inside it, where the programs are started too. On failure
  // puts the system's reason into `reason` and leaves behind nothing it created.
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

  // The run's files are gone (or it ended before they were all written): lets go of what the
  // system holds or made for them (held payloads, a private folder, a simulated controller's
  // state for this run).
  virtual void EndWork() {}

  // The exit code of the program StartAndWait ran last; nothing before one ran.
  std::optional<int> LastExitCode() const { return lastExitCode_; }

  // ---- A run on a PC of a fleet: one at a time, a log, a record of the confirmed update ----

  // How taking the PC's run lock ended.
  enum class RunLock {
    Held,     // this run holds it until the process ends, and so do the programs it starts
    Busy,     // another run (or a program one started) holds it
    Refused,  // it could not be taken, or something not the PC's own stands in its place
              // (`reason` says what): the run must not go on without it
  };
  // Takes the lock that lets one run of the package at a time work on this PC. No other account
  // can take, hold or replace it. The programs started afterwards inherit it, so that a launcher
  // that is killed leaves the PC locked until its tool has ended. Writes nothing a user sees and
  // nothing into the current folder.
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
  // Removes the record's firmware version (Windows: the FirmwareVersion value; POSIX: the file),
  // so that no detection rule finds one while the flash is being replaced. True when there is
  // none afterwards (also when there was none).
  virtual bool RemoveRecord(std::string& reason) = 0;
  // Where the record is, for the log ("/var/lib/...", "HKLM\SOFTWARE\...").
  virtual std::string RecordPlace() = 0;

  // The bus the carried tool works on, for the log: "simulated" or "I2C".
  virtual std::string Bus() = 0;

  // The PC's model as its firmware tables name it (pc_model.h): Windows the BIOS values under
  // HKLM\HARDWARE\DESCRIPTION\System\BIOS, Linux /sys/class/dmi/id, a simulated PC its bench's
  // `model` and `sku`. Nothing, with the reason, when the PC names no model at all.
  virtual std::optional<PcModel> ReadPcModel(std::string& reason) {
    reason = "this system cannot read it";
    return std::nullopt;
  }

  // Writes the run's entry into the system's own log (system_log.h); a log that cannot be
  // written is passed over (there is nobody to tell but the run's own log block).
  virtual void WriteSystemLog(const SystemLogEntry& entry) { (void)entry; }

  // What the system found standing in the PC's places that another account had made first, and
  // took back so that the run could go on (a link removed, a file or folder renamed aside, a
  // folder taken over), one line each, for the log block.
  virtual std::vector<std::string> TakenBack() { return {}; }

  // A kernel driver that owns the controller's address on the adapter the tool will use (Linux)
  // is unbound, so that the tool can open the address: the fact for the log, or nothing when no
  // driver owns it (and on platforms without kernel drivers of the kind). BindControllerDriver
  // binds again what was unbound, and says so; nothing when nothing was.
  virtual std::optional<std::string> UnbindControllerDriver() { return std::nullopt; }
  virtual std::string BindControllerDriver() { return {}; }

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

}  // namespace pd::launcher
