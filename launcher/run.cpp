#include "launcher/run.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <span>
#include <system_error>
#include <string>
#include <vector>

#include "flashtool/i2c/transcript.h"
#include "flashtool/os/files.h"
#include "flashtool/os/interruption.h"
#include "flashtool/os/sleep_hold.h"
#include "launcher/fleet_files.h"
#include "launcher/package.h"
#include "launcher/pc_model.h"
#include "launcher/system_log.h"

#ifndef PD_PACKAGE_VERSION
#error "PD_PACKAGE_VERSION must name the package's version"
#endif

namespace pd::launcher {
namespace {

// The launcher ends before starting the tool; what it wrote goes again.
int Abandon(LauncherSystem& system, const std::vector<std::string_view>& written) {
  for (std::string_view name : written) system.Remove(name);
  system.EndWork();
  return 1;
}

// The version the carried image's signature field names ("0.04"); nothing when the carried image
// is too short to have one.
std::optional<std::string> CarriedVersion(std::span<const unsigned char> image) {
  if (image.size() < kImageVersionOffset + 2) return std::nullopt;
  char text[16];
  std::snprintf(text, sizeof text, "%u.%02u", static_cast<unsigned>(image[kImageVersionOffset]),
                static_cast<unsigned>(image[kImageVersionOffset + 1]));
  return std::string(text);
}

// "PASS" and the line end the tool writes in text mode (LF, or CR LF on Windows).
bool HoldsPass(std::string_view verdict) {
  if (verdict.ends_with('\n')) verdict.remove_suffix(1);
  if (verdict.ends_with('\r')) verdict.remove_suffix(1);
  return verdict == contract::kVerdictPass;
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

// What a quiet run of the tool (the query before, the confirmation after) saw.
struct Confirmation {
  std::string CommandLine;
  bool Ran = false;              // the tool ran (whatever it found)
  int ExitCode = -1;
  std::string Output;            // all it printed, or why it could not run
  std::optional<std::string> RunningVersion;
  bool FirmwareNotStarted = false;       // the confirmation found the firmware never reporting ready
  std::optional<std::string> NotRunning;  // the query found no firmware running: what it read
  std::optional<std::string> Unread;      // the tool's line on a read that did not go through
  // The controller runs the version the package carries, and the tool found it so.
  bool Confirms(const std::optional<std::string>& carried) const {
    return Ran && ExitCode == 0 && carried && RunningVersion == carried;
  }
};

// Runs the tool quietly. The user's own recording (KVOZEROVU_RECORD) is kept for the update's
// transfers alone, so that it replays as a run of the update: the quiet runs record nothing.
Confirmation RunQuietly(LauncherSystem& system, std::string_view commandLine) {
  Confirmation c;
  c.CommandLine = std::string(commandLine);
  const std::optional<std::string> recording = system.Variable(kRecordVariable);
  if (recording) system.SetVariable(kRecordVariable, std::nullopt);
  std::string reason;
  const LauncherSystem::Start start = system.RunQuietly(commandLine, c.Output, c.ExitCode, reason);
  if (recording) system.SetVariable(kRecordVariable, recording);
  c.Ran = start == LauncherSystem::Start::Ran;
  if (!c.Ran) {
    c.Output = start == LauncherSystem::Start::Cancelled ? "cancelled by a stop request" : "cannot start: " + reason;
    return c;
  }
  c.RunningVersion = LineAfter(c.Output, kRunningVersionLine);
  c.FirmwareNotStarted = LineAfter(c.Output, kNotStartedLine).has_value();
  c.NotRunning = LineAfter(c.Output, kNotRunningLine);
  // "Register 1A could not be read: ...", "Running version could not be read: ...": no value.
  for (const std::string unread : {"Register 1A could not be read", "Running version could not be read"}) {
    if (const auto rest = LineAfter(c.Output, unread); rest && !c.Unread) c.Unread = unread + *rest;
  }
  return c;
}

// The most lines of the update's text a log block keeps: a verify that fails everywhere prints a
// line per block.
constexpr std::size_t kUpdateTextLines = 400;
// Of a failed verify's messages ("Verify fail at ..."), the log keeps the first few and then
// their count and range: the recording holds them all.
constexpr std::size_t kVerifyMessagesKept = 8;
// No line of a log block is longer, and no block larger, whatever the failure.
constexpr std::size_t kBlockLineLimit = 4096;
constexpr std::size_t kBlockLimit = 64 * 1024;

// What a recording holds for the log: the text its last run printed, from its console lines,
// progress marks left out and a failed verify's messages condensed (nothing when the file cannot
// be read or holds no console line: a recording of an older tool), and how many runs it holds.
struct RecordedRuns {
  std::optional<std::string> LastText;
  std::size_t Runs = 0;
  bool Empty = false;  // the file holds nothing: the tool ended before it opened a device
};

// The update's text as the log keeps it, built in time linear in what was printed.
class UpdateText {
 public:
  void Add(std::string printed) {
    std::erase(printed, '\xDB');
    int block = 0, byte = 0, address = 0;
    if (printed.starts_with("Verify fail at ") &&
        std::sscanf(printed.c_str(), "Verify fail at %d K %d Byte,Bin address %d", &block, &byte, &address) == 3) {
      if (differing_++ < kVerifyMessagesKept) text_ += printed;
      const auto at = static_cast<unsigned long>(address);
      first_ = std::min(first_, at);
      last_ = std::max(last_, at);
      return;
    }
    if (printed.empty()) return;
    Flush();
    text_ += printed;
  }
  std::string Take() {
    Flush();
    return std::move(text_);
  }

 private:
  void Flush() {
    if (differing_ > kVerifyMessagesKept) {
      char summary[96];
      std::snprintf(summary, sizeof summary, " ... %zu bytes differ, 0x%06lX to 0x%06lX", differing_, first_, last_);
      text_ += summary;
    }
    differing_ = 0;
    first_ = static_cast<unsigned long>(-1);
    last_ = 0;
  }
  std::string text_;
  std::size_t differing_ = 0;
  unsigned long first_ = static_cast<unsigned long>(-1), last_ = 0;
};

RecordedRuns ReadRecordedRuns(const std::filesystem::path& recording) {
  RecordedRuns read;
  const std::optional<std::string> bytes = WorkingFolder().Read(recording.string(), kMaxRecordingSize);
  if (!bytes) return read;
  read.Empty = bytes->empty();
  std::optional<UpdateText> text;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (IsRunLine(line)) {
      ++read.Runs;
      text.reset();  // a recording appended to holds this run last
    } else if (IsConsoleLine(line)) {
      std::string problem;
      if (auto console = ParseConsoleLine(line, problem)) {
        if (!text) text.emplace();
        text->Add(std::move(console->Text));
      }
    }
  }
  if (text) read.LastText = text->Take();
  return read;
}

// Whether a text holds a control character (a line break, a tab, an escape...).
bool HasControlCharacter(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// One line whatever the text holds: each control character as \xNN.
std::string OneLine(std::string_view text) {
  std::string line;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned>(byte));
      line += escaped;
    } else {
      line += c;
    }
  }
  return line;
}

// Whether a log write failed for want of room (a full disk or a quota), as the file calls say it.
bool NoRoom(const std::string& reason) {
  if (reason == std::generic_category().message(ENOSPC)) return true;
#ifdef EDQUOT
  if (reason == std::generic_category().message(EDQUOT)) return true;
#endif
  return false;
}

// The status the process ends with once the caller honours a stop request held now (see
// HonourHeldInterruption), and the words that say so; nothing when none is held. The request
// stays held.
std::optional<std::pair<long long, std::string>> StopRequestEnding() {
#ifdef _WIN32
  if (!InterruptionHeld()) return std::nullopt;
  // STATUS_CONTROL_C_EXIT, as the system ends a console process on Ctrl+C.
  return std::pair<long long, std::string>(0xC000013AL, "a stop request ended the run");
#else
  const int signal = TakeHeldInterruption();
  if (signal == 0) return std::nullopt;
  std::raise(signal);  // held again by the run's guard, for the caller
  return std::pair<long long, std::string>(128 + signal,
                                           "a stop request (signal " + std::to_string(signal) + ") ended the run");
#endif
}

// A line as a log block keeps it: at most kBlockLineLimit bytes with its indent and line end.
std::string BoundedLine(std::string_view line, std::size_t indent) {
  constexpr std::size_t kRoom = kBlockLineLimit - 64;
  if (line.size() + indent < kRoom) return std::string(line);
  return std::string(line.substr(0, kRoom - indent)) + " ... (" + std::to_string(line.size() - (kRoom - indent)) +
         " more bytes in the recording)";
}

// What the confirmation found, for the explanation: its version only as the tool prints one.
contract::ConfirmationFinding FindingOf(const Confirmation& c) {
  if (c.FirmwareNotStarted) return {contract::Finding::NotStarted, {}};
  if (c.RunningVersion && !c.RunningVersion->empty() && c.RunningVersion->size() <= 16 &&
      std::all_of(c.RunningVersion->begin(), c.RunningVersion->end(),
                  [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.'; })) {
    return {contract::Finding::OtherVersion, *c.RunningVersion};
  }
  return {contract::Finding::Unreadable, {}};
}

// A word of a command line: in double quotes when it holds a blank.
std::string CommandWord(const std::string& word) {
  return word.find(' ') == std::string::npos ? word : "\"" + word + "\"";
}

// The block one run appends to the PC's log: its facts as "key: value" lines, then what the
// quiet runs of the tool printed.
class LogBlock {
 public:
  // One line, whatever the value holds (a name from the environment may hold a line break).
  void Fact(std::string_view key, std::string_view value) {
    facts_ += BoundedLine(std::string(key) + ": " + OneLine(value), 0) + "\n";
  }
  // Replaces the value of a fact given before.
  void Replace(std::string_view key, std::string_view value) {
    const std::string line = std::string(key) + ": ";
    const std::size_t at = facts_.starts_with(line) ? 0 : facts_.find("\n" + line);
    if (at == std::string::npos) return;
    const std::size_t from = at == 0 ? line.size() : at + 1 + line.size();
    facts_.replace(from, facts_.find('\n', from) - from, OneLine(value));
  }
  void Output(std::string_view title, const Confirmation& c) {
    outputs_ += "--- " + std::string(title) + " (" + std::string(c.CommandLine) + ")";
    outputs_ += c.Ran ? ", exit code " + std::to_string(c.ExitCode) + "\n" : "\n";
    std::string_view text = c.Output;
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      outputs_ += "  " + BoundedLine(text.substr(0, end), 2) + "\n";
      text.remove_prefix(std::min(end + 1, text.size()));
    }
  }
  // What a program printed that is not a quiet run's: the update's own text.
  void Printed(std::string_view title, std::string_view text, std::size_t maxLines) {
    outputs_ += "--- " + std::string(title) + "\n";
    std::size_t lines = 0;
    while (!text.empty()) {
      const std::size_t end = std::min(text.find('\n'), text.size());
      if (++lines <= maxLines) {
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        outputs_ += "  " + BoundedLine(line, 2) + "\n";
      }
      text.remove_prefix(std::min(end + 1, text.size()));
    }
    if (lines > maxLines) outputs_ += "  ... " + std::to_string(lines - maxLines) + " more lines in the recording\n";
  }
  // The block, at most kBlockLimit bytes: what the tool printed is cut at a line, the facts never.
  std::string Text() const {
    constexpr std::string_view kHead = "=== pd-update run\n";
    constexpr std::string_view kCut = "  ... (the block ends here at 64 KiB; the recording holds the rest)\n";
    const std::size_t room = kBlockLimit - kHead.size() - facts_.size() - kCut.size() - 1;
    if (outputs_.size() <= room + kCut.size()) return std::string(kHead) + facts_ + outputs_ + "\n";
    const std::size_t at = outputs_.rfind('\n', room);
    return std::string(kHead) + facts_ + outputs_.substr(0, at == std::string::npos ? 0 : at + 1) + std::string(kCut) + "\n";
  }
  // The value of a fact given before; empty when none was.
  std::string Value(std::string_view key) const {
    const std::string line = std::string(key) + ": ";
    const std::size_t at = facts_.starts_with(line) ? 0 : facts_.find("\n" + line);
    if (at == std::string::npos) return {};
    const std::size_t from = at == 0 ? line.size() : at + 1 + line.size();
    return facts_.substr(from, facts_.find('\n', from) - from);
  }

 private:
  std::string facts_;
  std::string outputs_;
};

// What one run found, for its log block and its messages.
struct RunFacts {
  std::optional<std::string> Carried;  // the carried image's version
  std::optional<Confirmation> Before;
  std::optional<Confirmation> After;
  std::optional<int> ToolExitCode;
  std::string Verdict = "none";
  std::string Recording;
  std::optional<std::filesystem::path> OwnRecording;  // the package's own recording of this run
  std::optional<std::filesystem::path> UpdateRecording;  // the recording the update went into
  std::optional<std::string> UpdateText;   // what the update printed, as its recording kept it
  std::optional<Confirmation> Explanation;  // the tool's explanation of a failed update's recording
  std::string Diagnosis;  // the explanation's verdict line, or the launcher's own
  std::string Class;      // the failure class and the advice that go with it
  std::string Next;
  std::string Record = "left as it was (the update did not start)";
  // What held the PC's sleep and shutdown off during the flash, as the tool reported it.
  std::string Sleep = "not asked (the update did not start)";
  // A kernel driver that owned the controller's address: unbound for the tool's runs, bound again.
  std::optional<std::string> Driver;
};

// The launcher's own diagnosis, where no explanation of a recording gives one.
void Diagnose(RunFacts& facts, std::string diagnosis, contract::Advice advice) {
  facts.Diagnosis = std::move(diagnosis);
  facts.Class = std::string(contract::FailureClassName(contract::AdviceFor(advice).Class));
  facts.Next = std::string(contract::AdviceFor(advice).Next);
}

// A kernel driver that owns the controller's address lets go of it for the tool's runs (the
// query before, the update, the confirmation) and takes it again afterwards, whatever the
// outcome: at Release, or when the run ends early (a stop request, a payload that cannot be
// written).
class DriverRelease {
 public:
  DriverRelease(LauncherSystem& system, RunFacts& facts) : system_(system), facts_(facts) {
    facts_.Driver = system_.UnbindControllerDriver();
  }
  ~DriverRelease() { Release(); }
  DriverRelease(const DriverRelease&) = delete;
  DriverRelease& operator=(const DriverRelease&) = delete;
  void Release() {
    if (!facts_.Driver || released_) return;
    released_ = true;
    const std::string again = system_.BindControllerDriver();
    if (!again.empty()) *facts_.Driver += ", " + again;
  }

 private:
  LauncherSystem& system_;
  RunFacts& facts_;
  bool released_ = false;
};

// What the tool reported of the sleep hold: its one line.
std::string SleepReport(LauncherSystem& system, bool started) {
  const std::string name(kSleepReportFile);
  const std::optional<std::string> report = system.ReadSmallFile(name);
  system.Remove(name);
  if (!started) return "not asked (the update did not start)";
  if (!report) return "not asked (the update ended before the erase)";
  std::string line = report->substr(0, report->find('\n'));
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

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
      Diagnose(facts, "REFUSED - the package does not carry \"" + name + "\"", contract::Advice::BadImage);
      return Abandon(system, written);
    }
    if (row == kImageRow) facts.Carried = CarriedVersion(*bytes);
    std::string reason;
    if (!system.WritePayload(payload.FileName, *bytes, row == kProgramRow, reason)) {
      console.Err("Cannot write \"%s\": %s\n", name.c_str(), reason.c_str());
      Diagnose(facts, "REFUSED - cannot write \"" + name + "\": " + reason, contract::Advice::PackageFiles);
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
    Diagnose(facts, "REFUSED - cannot remove \"" + name + "\" left by an earlier run", contract::Advice::PackageFiles);
    return Abandon(system, written);
  }

  clock.SleepMilliseconds(1000);
  if (InterruptionHeld()) {
    Diagnose(facts, "CANCELLED - a stop request came before the update began", contract::Advice::Cancelled);
    return Abandon(system, written);
  }

  // The version the controller runs until now, for the log only: whatever this finds, the update
  // follows. Asked once: a controller in its loader is said at once, not waited for.
  DriverRelease driver(system, facts);
  facts.Before = RunQuietly(system, kQueryCommandLine);
  if (InterruptionHeld()) {
    Diagnose(facts, "CANCELLED - a stop request came before the update began", contract::Advice::Cancelled);
    return Abandon(system, written);
  }

  // The update's transfers recorded beside the log, unless the user records them already.
  const std::optional<std::string> ownRecording = system.Variable(kRecordVariable);
  // A name with a control character is no file a user meant (a line break would even pass for
  // facts of its own in the log): refused, and the update recorded as without it.
  const bool refusedName = ownRecording && HasControlCharacter(*ownRecording);
  const bool userRecords = ownRecording && !ownRecording->empty() && !refusedName;
  if (refusedName) {
    system.SetVariable(kRecordVariable, std::nullopt);
    notes.push_back(std::string(kRecordVariable) + " is refused: its value holds a control character");
  }
  if (userRecords) {
    facts.Recording = *ownRecording + " (KVOZEROVU_RECORD as set)";
    // The tool may run in a private folder of the system's: a name relative to the folder the
    // launcher works in is handed on whole.
    std::error_code ec;
    const std::filesystem::path whole = std::filesystem::absolute(PathFromUtf8(*ownRecording), ec);
    if (!ec) {
      facts.UpdateRecording = whole;
      const std::u8string text = whole.u8string();
      system.SetVariable(kRecordVariable, std::string(text.begin(), text.end()));
    }
  } else if (logFolder) {
    std::string reason;
    if (const auto file = NewRecording(*logFolder, system.UtcNow(), reason)) {
      facts.Recording = file->string() + (refusedName ? " (KVOZEROVU_RECORD refused: it holds a control character)" : "");
      facts.OwnRecording = *file;
      facts.UpdateRecording = *file;
      system.SetVariable(kRecordVariable, file->string());
    } else {
      facts.Recording = "none: " + reason;
      notes.push_back("Cannot keep the update's recording in \"" + logFolder->string() + "\": " + reason);
    }
  }

  // No record may claim the old firmware while the flash is being replaced: it goes before the
  // tool can erase anything, and comes back only once the new firmware is confirmed running.
  std::string reason;
  if (!system.RemoveRecord(reason)) {
    console.Err("Cannot remove the record in \"%s\" before the update: %s\n", system.RecordPlace().c_str(),
                reason.c_str());
    facts.Record = "left as it was: cannot be removed: " + reason;
    Diagnose(facts, "REFUSED - cannot remove the record before the update: " + reason, contract::Advice::PackageFiles);
    system.SetVariable(kRecordVariable, ownRecording);
    return Abandon(system, written);
  }
  facts.Record = "removed before the update";
  // The tool says what held sleep off for its flash in a file of the folder it runs in.
  const std::optional<std::string> sleepVariable = system.Variable(kSleepReportVariable);
  system.Remove(kSleepReportFile);
  system.SetVariable(kSleepReportVariable, std::string(kSleepReportFile));
  const LauncherSystem::Start start = system.StartAndWait(kChildCommandLine, reason);
  system.SetVariable(kRecordVariable, ownRecording);
  system.SetVariable(kSleepReportVariable, sleepVariable);
  facts.Sleep = SleepReport(system, start == LauncherSystem::Start::Ran);
  if (start == LauncherSystem::Start::Cancelled) {
    Diagnose(facts, "CANCELLED - a stop request came before the update began", contract::Advice::Cancelled);
    return Abandon(system, written);
  }
  const bool started = start == LauncherSystem::Start::Ran;
  if (!started) {
    const std::string program(kPayloads[kProgramRow].FileName);
    console.Err("Cannot start \"%s\": %s\n", program.c_str(), reason.c_str());
    Diagnose(facts, "REFUSED - cannot start \"" + program + "\": " + reason, contract::Advice::PackageFiles);
  }
  facts.ToolExitCode = system.LastExitCode();
  const std::optional<std::string> verdict = system.ReadSmallFile(kResultFile);
  const bool passed = started && verdict && HoldsPass(*verdict);
  if (verdict) facts.Verdict = passed ? "PASS" : LastLine(*verdict);

  // PASS says the flash holds the image; the controller must also be found running it.
  bool confirmed = false;
  if (passed) {
    facts.After = RunQuietly(system, kConfirmCommandLine);
    const Confirmation& c = *facts.After;
    confirmed = c.Confirms(facts.Carried);
    const std::string carried = facts.Carried.value_or("the package's");
    if (confirmed) {
      console.Out("Confirmed: the controller runs the new firmware %s\n", c.RunningVersion->c_str());
    } else if (c.FirmwareNotStarted) {
      console.Out("Not confirmed: the controller's firmware did not start after the update\n");
    } else if (c.RunningVersion) {
      console.Out("Not confirmed: the controller reports firmware %s after the update, not %s\n",
                  c.RunningVersion->c_str(), carried.c_str());
    } else {
      console.Out("Not confirmed: the controller's firmware version could not be read after the update: %s\n",
                  LastLine(c.Output).c_str());
    }
  }

  // What the update printed, from its recording; for one that failed or was not confirmed, the
  // tool's explanation of that recording (its first run, so only a recording of this run alone),
  // told what the confirmation found.
  const std::optional<contract::ConfirmationFinding> finding =
      passed && facts.After && !confirmed ? std::optional(FindingOf(*facts.After)) : std::nullopt;
  std::size_t recordedRuns = 0;
  if (started && facts.UpdateRecording) {
    const RecordedRuns recorded = ReadRecordedRuns(*facts.UpdateRecording);
    recordedRuns = recorded.Runs;
    facts.UpdateText = recorded.LastText;
    const std::string file = facts.UpdateRecording->string();
    if (recorded.Empty && facts.OwnRecording && !verdict) {
      // The tool ended before it opened a device (a PC without an I2C controller): nothing to keep.
      std::error_code ec;
      std::filesystem::remove(*facts.OwnRecording, ec);
      facts.Recording = "none: the tool recorded nothing (it ended before it opened a device)";
      facts.OwnRecording.reset();
    } else if (!confirmed && recorded.Runs == 1 && file.find('"') == std::string::npos) {
      facts.Explanation = RunQuietly(system, std::string(kExplainCommandLine) + " " + CommandWord(file) +
                                                 (finding ? " " + contract::FindingWord(*finding) : std::string()));
      const Confirmation& e = *facts.Explanation;
      const std::optional<std::string> verdict = e.Ran ? LineAfter(e.Output, kExplainVerdictLine) : std::nullopt;
      if (verdict) {
        facts.Diagnosis = *verdict;
        facts.Class = LineAfter(e.Output, contract::kExplainClassLine).value_or("");
        facts.Next = LineAfter(e.Output, contract::kExplainNextLine).value_or("");
      }
      // The tool wrote its verdict, so it ran to its end: a recording that ends before (a full
      // log disk) was cut, and tells nothing of what came after its end.
      if (verdict && verdict->starts_with("CUT OFF") && facts.Verdict != "none") {
        const std::string cut = "the update's recording was cut off before the update ended, so it cannot explain the run";
        if (finding) {
          Diagnose(facts, "NOT CONFIRMED - " + contract::NotConfirmedWhy(*finding) + "; " + cut,
                   contract::NotConfirmedAdvice(finding->Kind));
        } else {
          Diagnose(facts, facts.Verdict + " (the tool's verdict) - " + cut, contract::Advice::VerifyFailed);
        }
      }
    }
  }
  if (started && !confirmed && facts.Diagnosis.empty()) {
    // No explanation to take it from: what the launcher itself knows.
    if (finding) {
      Diagnose(facts, "NOT CONFIRMED - " + contract::NotConfirmedWhy(*finding), contract::NotConfirmedAdvice(finding->Kind));
    } else if (!verdict && facts.ToolExitCode == 1) {
      Diagnose(facts, "REFUSED - the tool ended before it opened a device (no I2C controller, or the platform could not "
                      "list them): it recorded nothing",
               contract::Advice::NoController);
    } else {
      Diagnose(facts,
               "FAIL - the tool's verdict " + facts.Verdict +
                   (recordedRuns > 1 ? " (its recording holds " + std::to_string(recordedRuns) +
                                           " runs, this one last: not explained here)"
                                     : std::string(" (no explanation of its recording)")),
               contract::Advice::VerifyFailed);
    }
  }

  driver.Release();
  for (std::string_view name : kCleanUpList) system.Remove(name);
  system.EndWork();

  if (confirmed) {
    // The version the package carries, which the controller was just found running.
    const LauncherSystem::UpdateRecord record{*facts.Carried, system.UtcNow(), PD_PACKAGE_VERSION};
    std::string why;
    if (system.WriteRecord(record, why)) {
      facts.Record += ", written to " + system.RecordPlace();
    } else {
      facts.Record += ", not written: " + why;
      console.Err("Cannot record the update in \"%s\": %s\n", system.RecordPlace().c_str(), why.c_str());
    }
  } else {
    facts.Record += ", not written (no confirmed update)";
  }
  return confirmed ? 0 : 1;
}

// What the controller ran, as a quiet run of the tool found it.
std::string VersionOf(const std::optional<Confirmation>& c) {
  if (!c) return "not read";
  if (c->RunningVersion) return *c->RunningVersion;
  if (c->NotRunning) return "firmware not running (" + *c->NotRunning + ")";
  if (c->Unread) return "not read (" + *c->Unread + ")";
  return c->FirmwareNotStarted ? "firmware not started" : "not read";
}


// The tool's refusal for a condition that passes, as the update (or, when the update's text is
// not known, the query before it) printed it: the PC on its battery, the controller's address in
// use or its bus busy. Nothing for any other outcome.
std::optional<std::string> PassingCondition(const RunFacts& facts) {
  if (facts.ToolExitCode != 1 || facts.Verdict != "none") return std::nullopt;
  const auto refusal = [](std::string_view text, bool battery) -> std::optional<std::string> {
    const std::string error = "Error: ";
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = std::min(text.find('\n', at), text.size());
      std::string_view line = text.substr(at, end - at);
      if (line.ends_with('\r')) line.remove_suffix(1);
      at = end + 1;
      if (!line.starts_with(error)) continue;
      const std::string_view message = line.substr(error.size());
      if ((battery && message.starts_with(contract::kBatteryRefusalText)) ||
          message.find(contract::kInUseText) != std::string_view::npos ||
          message.find(contract::kResourceInUseText) != std::string_view::npos) {
        return std::string(line);
      }
    }
    return std::nullopt;
  };
  if (facts.UpdateText) return refusal(*facts.UpdateText, true);
  // Without the update's recording: an address in use is said by the query before it as well.
  if (facts.Before && facts.Before->Ran) return refusal(facts.Before->Output, false);
  return std::nullopt;
}

}  // namespace

int RunPackage(LauncherSystem& system, Clock& clock, Console& console) {
  return RunPackage(system, clock, console, ReleaseModels{});
}

int RunPackage(LauncherSystem& system, Clock& clock, Console& console, const ReleaseModels& models) {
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
  // A run never goes on unlocked: what stands in the lock's place may be another account's.
  if (lock != LauncherSystem::RunLock::Held) {
    console.Err("Cannot take the run lock of this PC: %s\n", lockReason.c_str());
    // Nothing of the PC's may be trusted here, its log folder neither: the system's log alone
    // hears of it.
    SystemLogEntry entry;
    entry.Outcome = RunOutcome::Refused;
    entry.Fact("exit code", "1");
    entry.Fact("package version", PD_PACKAGE_VERSION);
    entry.Fact("reason", "cannot take the run lock of this PC: " + lockReason);
    system.WriteSystemLog(entry);
    return 1;
  }

  const std::string start = system.UtcNow();

  // The PC's model, before anything is written or sent: a PC the release is not for is left
  // alone. One that names no model is not known to be one the release is for.
  std::string modelReason;
  const std::optional<PcModel> model = system.ReadPcModel(modelReason);
  const std::string modelText = model ? Describe(*model) : "unknown: " + modelReason;
  const bool applicable = models.AnyPc() || (model && Serves(models, *model));
  if (!applicable) {
    console.Err("Not for this PC: this package serves %s, and this PC is %s\n", Describe(models).c_str(),
                model ? modelText.c_str() : ("of an unknown model (" + modelReason + ")").c_str());
  }

  std::vector<std::string> notes;  // said after the update's own text, one line each
  std::string folderReason;
  const std::optional<std::filesystem::path> logFolder = system.LogFolder(folderReason);

  RunFacts facts;
  int exitCode = applicable ? Update(system, clock, console, facts, logFolder, notes) : kExitNotForThisPc;
  const std::optional<std::string> passing = applicable ? PassingCondition(facts) : std::nullopt;
  if (passing) exitCode = kExitTryLater;
  const RunOutcome outcome = !applicable       ? RunOutcome::NotForThisPc
                             : passing         ? RunOutcome::Refused
                             : exitCode == 0   ? RunOutcome::Confirmed
                             : facts.After     ? RunOutcome::NotConfirmed
                                               : RunOutcome::Failed;
  const std::string outcomeText = passing ? "refused, try again later: " + *passing : std::string(OutcomeName(outcome));
  // The class and the advice of what the explanation cannot know of.
  const auto advise = [&](contract::Advice advice) {
    facts.Class = std::string(contract::FailureClassName(contract::AdviceFor(advice).Class));
    facts.Next = std::string(contract::AdviceFor(advice).Next);
  };
  if (!applicable) advise(contract::Advice::NotForThisPc);
  if (passing && facts.Class != contract::FailureClassName(contract::FailureClass::RetryLater)) {
    advise(passing->find(contract::kBatteryRefusalText) != std::string::npos ? contract::Advice::Battery
                                                                             : contract::Advice::InUse);
  }

  LogBlock block;
  block.Fact("start", start);
  block.Fact("end", system.UtcNow());
  block.Fact("package version", PD_PACKAGE_VERSION);
  block.Fact("bus", system.Bus());
  block.Fact("model", modelText);
  for (const std::string& line : system.TakenBack()) block.Fact("taken back", line);
  // A PC the release is not for: nothing of the update was done, so nothing of it is told.
  if (!applicable) {
    block.Fact("release serves", Describe(models));
  } else {
    if (facts.Driver) block.Fact("kernel driver", *facts.Driver);
    block.Fact("image version", facts.Carried.value_or("none in the carried image"));
    block.Fact("controller before", VersionOf(facts.Before));
    block.Fact("tool exit code", facts.ToolExitCode ? std::to_string(*facts.ToolExitCode) : "none (not run)");
    block.Fact("verdict", facts.Verdict);
    block.Fact("sleep", facts.Sleep);
    block.Fact("confirmation", !facts.After                       ? "not made"
                               : facts.After->Confirms(facts.Carried) ? "confirmed"
                                                                  : "failed: " + LastLine(facts.After->Output));
    block.Fact("controller after", VersionOf(facts.After));
    block.Fact("record", facts.Record);
    block.Fact("recording", facts.Recording.empty() ? "none" : facts.Recording);
    if (!facts.Diagnosis.empty()) block.Fact("diagnosis", facts.Diagnosis);
  }
  block.Fact("class", exitCode == 0 ? std::string(contract::FailureClassName(contract::FailureClass::None))
                      : !facts.Class.empty() ? facts.Class
                      : exitCode == kExitAnotherRun ? std::string(contract::FailureClassName(contract::FailureClass::RetryLater))
                                                    : std::string(contract::FailureClassName(contract::FailureClass::Service)));
  if (exitCode != 0 && !facts.Next.empty()) block.Fact("next", facts.Next);
  block.Fact("outcome", outcomeText);
  // The status the process ends with: a stop request held until now ends it once the caller
  // honours it.
  if (const auto stopped = StopRequestEnding()) {
    block.Fact("exit code", std::to_string(stopped->first) + " (" + stopped->second + ")");
  } else {
    block.Fact("exit code", std::to_string(exitCode));
  }
  if (facts.Before) block.Output("version before the update", *facts.Before);
  if (facts.ToolExitCode) {
    const std::string title = "the update (" + std::string(kChildCommandLine) + "), exit code " +
                              std::to_string(*facts.ToolExitCode);
    block.Printed(title, facts.UpdateText ? *facts.UpdateText : "(not in a recording)\n", kUpdateTextLines);
  }
  if (facts.After) block.Output("confirmation", *facts.After);
  if (facts.Explanation) block.Output("explanation", *facts.Explanation);

  std::string reason, rotation;
  if (!logFolder) {
    notes.insert(notes.begin(), "Cannot keep the log of this run: " + folderReason);
  } else if (!AppendToLog(*logFolder, block.Text(), reason, rotation)) {
    // The block is what support reads first: on a full disk it goes before this run's recording.
    // A log that fails for another reason (a FIFO, an immutable file) gains nothing by that: the
    // recording stays, and is named.
    std::error_code ec;
    bool removed = false;
    if (NoRoom(reason) && facts.OwnRecording && std::filesystem::remove(*facts.OwnRecording, ec)) {
      removed = true;
      block.Replace("recording", "removed: the log had no room for this run's block beside it");
      std::string again;
      if (AppendToLog(*logFolder, block.Text(), reason, again)) reason.clear();
    }
    if (!reason.empty()) {
      std::string note = "Cannot write the log \"" + (*logFolder / std::string(kLogFileName)).string() + "\": " + reason;
      if (removed) {
        note += "; this run's recording was removed to make room";
      } else if (facts.OwnRecording) {
        note += "; this run's recording stays in \"" + facts.OwnRecording->string() + "\"";
      }
      notes.push_back(note);
    } else if (removed) {
      notes.push_back("This run's recording was removed: the log had no room for this run's block beside it");
    }
  }
  if (!rotation.empty()) notes.push_back(rotation);
  for (const std::string& note : notes) console.Err("%s\n", note.c_str());

  // The system's log: the block's main facts, and where the block and the recording are.
  SystemLogEntry entry;
  entry.Outcome = outcome;
  entry.Fact("exit code", std::to_string(exitCode));
  entry.Fact("package version", PD_PACKAGE_VERSION);
  entry.Fact("model", modelText);
  if (!applicable) {
    entry.Fact("release serves", Describe(models));
  } else {
    entry.Fact("image version", facts.Carried.value_or("none in the carried image"));
    entry.Fact("controller before", VersionOf(facts.Before));
    entry.Fact("controller after", VersionOf(facts.After));
    entry.Fact("verdict", facts.Verdict);
    if (passing) entry.Fact("reason", *passing);
    if (!facts.Diagnosis.empty()) entry.Fact("diagnosis", facts.Diagnosis);
  }
  entry.Fact("log", !logFolder ? "none: " + folderReason
                    : reason.empty() ? (*logFolder / std::string(kLogFileName)).string()
                                     : "not written: " + reason);
  if (applicable) entry.Fact("recording", block.Value("recording"));
  system.WriteSystemLog(entry);
  return exitCode;
}

}  // namespace pd::launcher
