#include "launcher/run.h"

#include <string>
#include <vector>

#include "flashtool/os/interruption.h"
#include "launcher/fleet_files.h"
#include "launcher/package.h"

#ifndef PD_PACKAGE_VERSION
#error "PD_PACKAGE_VERSION must name the package's version"
#endif

namespace pd::launcher {
namespace {

// The launcher ends before starting the tool; what it wrote goes again.
int Abandon(LauncherSystem& system, const std::vector<std::string_view>& written) {
  for (std::string_view name : written) system.Remove(name);
  return 1;
}

// "PASS" and the line end the tool writes in text mode (LF, or CR LF on Windows).
bool HoldsPass(std::string_view verdict) {
  if (verdict.ends_with('\n')) verdict.remove_suffix(1);
  if (verdict.ends_with('\r')) verdict.remove_suffix(1);
  return verdict == "PASS";
}

// The rest of the first line of `text` that starts with `prefix`, without its line end.
std::optional<std::string> LineAfter(std::string_view text, std::string_view prefix) {
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with(prefix)) return std::string(line.substr(prefix.size()));
    at = end + 1;
  }
  return std::nullopt;
}

// The last line of a program's output that says something, for a one-line reason.
std::string LastLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  const std::size_t start = text.rfind('\n');
  return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

// What a run of the confirmation saw.
struct Confirmation {
  bool Ran = false;              // the tool ran (whatever it found)
  int ExitCode = -1;
  std::string Output;            // all it printed, or why it could not run
  std::optional<std::string> ImageVersion;
  std::optional<std::string> RunningVersion;
  bool FirmwareNotStarted = false;  // the tool found the firmware never reporting ready
  bool Confirmed() const { return Ran && ExitCode == 0 && RunningVersion && RunningVersion == ImageVersion; }
};

Confirmation Confirm(LauncherSystem& system) {
  Confirmation c;
  std::string reason;
  const LauncherSystem::Start start = system.RunQuietly(kConfirmCommandLine, c.Output, c.ExitCode, reason);
  c.Ran = start == LauncherSystem::Start::Ran;
  if (!c.Ran) {
    c.Output = start == LauncherSystem::Start::Cancelled ? "cancelled by a stop request" : "cannot start: " + reason;
    return c;
  }
  c.ImageVersion = LineAfter(c.Output, kImageVersionLine);
  c.RunningVersion = LineAfter(c.Output, kRunningVersionLine);
  c.FirmwareNotStarted = LineAfter(c.Output, kNotStartedLine).has_value();
  return c;
}

// The block one run appends to the PC's log: its facts as "key: value" lines, then what the
// quiet runs of the tool printed.
class LogBlock {
 public:
  void Fact(std::string_view key, std::string_view value) {
    facts_ += std::string(key) + ": " + std::string(value) + "\n";
  }
  void Output(std::string_view title, const Confirmation& c) {
    outputs_ += "--- " + std::string(title) + " (" + std::string(kConfirmCommandLine) + ")";
    outputs_ += c.Ran ? ", exit code " + std::to_string(c.ExitCode) + "\n" : "\n";
    std::string_view text = c.Output;
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      outputs_ += "  " + std::string(text.substr(0, end)) + "\n";
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  std::string Text() const { return "=== pd-update run\n" + facts_ + outputs_ + "\n"; }

 private:
  std::string facts_;
  std::string outputs_;
};

// What one run found, for its log block and its messages.
struct RunFacts {
  std::optional<Confirmation> Before;
  std::optional<Confirmation> After;
  std::optional<int> ToolExitCode;
  std::string Verdict = "none";
  std::string Recording;
  std::string Record = "not written";
};

// The update itself, from the payloads to the clean-up. Fills `facts`; says what a user must
// know on the console; returns the exit code.
int Update(LauncherSystem& system, Clock& clock, Console& console, RunFacts& facts,
           const std::optional<std::filesystem::path>& logFolder, std::vector<std::string>& notes) {
  std::vector<std::string_view> written;
  for (std::size_t row = 0; row < kPayloads.size(); ++row) {
    const Payload& payload = kPayloads[row];
    const std::string name(payload.FileName);
    const auto bytes = system.FindPayload(payload.ResourceType, payload.ResourceName);
    if (!bytes) {
      console.Err("Cannot write \"%s\": the package does not carry it\n", name.c_str());
      return Abandon(system, written);
    }
    std::string reason;
    if (!system.WritePayload(payload.FileName, *bytes, row == kProgramRow, reason)) {
      console.Err("Cannot write \"%s\": %s\n", name.c_str(), reason.c_str());
      return Abandon(system, written);
    }
    written.push_back(payload.FileName);
  }

  // A verdict left by an earlier run must not pass for this run's. One that cannot be removed (a
  // read-only file, another user's) could not be told from this run's: the run ends here.
  system.Remove(kResultFile);
  if (system.ReadSmallFile(kResultFile)) {
    const std::string name(kResultFile);
    console.Err("Cannot remove \"%s\" left by an earlier run: this run's verdict could not be told from it\n",
                name.c_str());
    return Abandon(system, written);
  }

  clock.SleepMilliseconds(1000);
  if (InterruptionHeld()) return Abandon(system, written);

  // The version the controller runs until now, for the log only: whatever this finds, the update
  // follows.
  facts.Before = Confirm(system);
  if (InterruptionHeld()) return Abandon(system, written);

  // The update's transfers recorded beside the log, unless the user records them already.
  const std::optional<std::string> ownRecording = system.Variable(kRecordVariable);
  const bool userRecords = ownRecording && !ownRecording->empty();
  if (userRecords) {
    facts.Recording = *ownRecording + " (KVOZEROVU_RECORD as set)";
  } else if (logFolder) {
    std::string reason;
    if (const auto file = NewRecording(*logFolder, system.UtcNow(), reason)) {
      facts.Recording = file->string();
      system.SetVariable(kRecordVariable, facts.Recording);
    } else {
      facts.Recording = "none: " + reason;
      notes.push_back("Cannot keep the update's recording in \"" + logFolder->string() + "\": " + reason);
    }
  }

  std::string reason;
  const LauncherSystem::Start start = system.StartAndWait(kChildCommandLine, reason);
  if (!userRecords && logFolder) system.SetVariable(kRecordVariable, ownRecording);
  if (start == LauncherSystem::Start::Cancelled) return Abandon(system, written);
  const bool started = start == LauncherSystem::Start::Ran;
  if (!started) {
    const std::string program(kPayloads[kProgramRow].FileName);
    console.Err("Cannot start \"%s\": %s\n", program.c_str(), reason.c_str());
  }
  facts.ToolExitCode = system.LastExitCode();
  const std::optional<std::string> verdict = system.ReadSmallFile(kResultFile);
  const bool passed = started && verdict && HoldsPass(*verdict);
  if (verdict) facts.Verdict = passed ? "PASS" : LastLine(*verdict);

  // PASS says the flash holds the image; the controller must also be found running it.
  bool confirmed = false;
  if (passed) {
    facts.After = Confirm(system);
    const Confirmation& c = *facts.After;
    confirmed = c.Confirmed();
    if (confirmed) {
      console.Out("Confirmed: the controller runs the new firmware %s\n", c.RunningVersion->c_str());
    } else if (c.FirmwareNotStarted) {
      console.Out("Not confirmed: the controller's firmware did not start after the update\n");
    } else if (c.RunningVersion) {
      console.Out("Not confirmed: the controller reports firmware %s after the update, not %s\n",
                  c.RunningVersion->c_str(), c.ImageVersion.value_or("the package's").c_str());
    } else {
      console.Out("Not confirmed: the controller's firmware version could not be read after the update: %s\n",
                  LastLine(c.Output).c_str());
    }
  }

  for (std::string_view name : kCleanUpList) system.Remove(name);

  if (confirmed) {
    const LauncherSystem::UpdateRecord record{*facts.After->RunningVersion, system.UtcNow(), PD_PACKAGE_VERSION};
    std::string why;
    if (system.WriteRecord(record, why)) {
      facts.Record = "written to " + system.RecordPlace();
    } else {
      facts.Record = "not written: " + why;
      console.Err("Cannot record the update in \"%s\": %s\n", system.RecordPlace().c_str(), why.c_str());
    }
  }
  return confirmed ? 0 : 1;
}

std::string VersionOf(const std::optional<Confirmation>& c, bool image) {
  if (!c) return "not read";
  const std::optional<std::string>& v = image ? c->ImageVersion : c->RunningVersion;
  if (v) return *v;
  return c->FirmwareNotStarted ? "firmware not started" : "not read";
}

}  // namespace

int RunPackage(LauncherSystem& system, Clock& clock, Console& console) {
  // A stop request (Ctrl-C, a closed terminal) reaches the tool too, which holds it until the
  // controller is out of flash mode again. The launcher holds it as well, so that it waits for
  // the tool and removes its files; before the tool has started, the request cancels the run.
  InterruptionGuard guard;

  // One run at a time on the PC; a second one ends before it writes anything.
  std::string lockReason;
  const LauncherSystem::RunLock lock = system.LockRun(lockReason);
  if (lock == LauncherSystem::RunLock::Busy) {
    console.Err("Another run of the update package is in progress on this PC: try again once it has ended\n");
    return kExitAnotherRun;
  }

  const std::string start = system.UtcNow();
  std::vector<std::string> notes;  // said after the update's own text, one line each
  std::string folderReason;
  const std::optional<std::filesystem::path> logFolder = system.LogFolder(folderReason);

  RunFacts facts;
  const int exitCode = Update(system, clock, console, facts, logFolder, notes);

  LogBlock block;
  block.Fact("start", start);
  block.Fact("end", system.UtcNow());
  block.Fact("package version", PD_PACKAGE_VERSION);
  block.Fact("image version", facts.After ? VersionOf(facts.After, true) : VersionOf(facts.Before, true));
  block.Fact("controller before", VersionOf(facts.Before, false));
  block.Fact("tool exit code", facts.ToolExitCode ? std::to_string(*facts.ToolExitCode) : "none (not run)");
  block.Fact("verdict", facts.Verdict);
  block.Fact("confirmation", !facts.After ? "not made"
                             : facts.After->Confirmed() ? "confirmed"
                                                        : "failed: " + LastLine(facts.After->Output));
  block.Fact("controller after", VersionOf(facts.After, false));
  block.Fact("record", facts.Record);
  block.Fact("recording", facts.Recording.empty() ? "none" : facts.Recording);
  if (lock == LauncherSystem::RunLock::Unavailable) block.Fact("run lock", "not taken: " + lockReason);
  block.Fact("exit code", std::to_string(exitCode));
  if (facts.Before) block.Output("version before the update", *facts.Before);
  if (facts.After) block.Output("confirmation", *facts.After);

  std::string reason;
  if (!logFolder) {
    notes.insert(notes.begin(), "Cannot keep the log of this run: " + folderReason);
  } else if (!AppendToLog(*logFolder, block.Text(), reason)) {
    notes.push_back("Cannot write the log \"" + (*logFolder / std::string(kLogFileName)).string() + "\": " + reason);
  }
  for (const std::string& note : notes) console.Err("%s\n", note.c_str());
  return exitCode;
}

}  // namespace pd::launcher
