// The entry each run of the package leaves in the system's own log, where event forwarding and
// security monitoring see firmware changes: on Windows an Application event-log entry of the
// source "pd-update", on POSIX one syslog line of the ident "pd-update". Its event id (Windows)
// or its first word (both) tells the outcome; its text holds the main facts of the run's log
// block. The simulated package writes its entries into its simulated PC's own file instead
// (kPcSystemLogFile, simulated_pc.h): its runs change no firmware of the machine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pd::launcher {

// The event source (Windows) and the syslog ident (POSIX).
inline constexpr std::string_view kSystemLogSource = "pd-update";

// How a run ended, as the system's log tells it.
enum class RunOutcome {
  Confirmed,     // exit code 0: the new firmware runs
  NotConfirmed,  // the flash holds the image (PASS), but the firmware was not found running it
  Failed,        // the update failed, or the run failed before it
  NotForThisPc,  // the release is not for this PC's model: nothing was done
  Refused,       // refused before the update: a condition that passes, or a lock that is not the PC's
};

// The event id of each outcome. The source's message file is the system's EventCreate.exe, whose
// messages 1 to 1000 are each the entry's text itself ("%1"), so the Event Viewer shows the text
// without a message file of the package's (which is gone after the run).
int EventId(RunOutcome outcome);
// "confirmed", "not confirmed", "failed", "not applicable", "refused".
std::string_view OutcomeName(RunOutcome outcome);

// One run's entry.
struct SystemLogEntry {
  RunOutcome Outcome = RunOutcome::Failed;
  std::vector<std::pair<std::string, std::string>> Facts;  // "key", "value", in order
  void Fact(std::string_view key, std::string_view value) { Facts.emplace_back(std::string(key), std::string(value)); }
};

// The entry as one line: "pd-update confirmed: key: value; key: value". Line breaks and other
// control characters of a value become blanks, so that a value never starts a line of its own.
std::string OneLineText(const SystemLogEntry& entry);
// The entry as the event log's text: the first line "pd-update confirmed", then a "key: value"
// line for each fact, CR LF between them.
std::string EventText(const SystemLogEntry& entry);

// Appends the entry to a simulated PC's system log file, as a line "<UTC time> pd-update:
// <severity>: <one-line text>" (the syslog severity: notice, warning, err or info). False, with
// the reason, when it cannot be written.
// The line a simulated PC's own system log keeps for an entry (with its line end).
std::string SimulatedSystemLogLine(std::string_view utcTime, const SystemLogEntry& entry);
bool AppendToSimulatedSystemLog(const std::filesystem::path& file, std::string_view utcTime,
                                const SystemLogEntry& entry, std::string& reason);
// The syslog severity name of an outcome, as the simulated log writes it.
std::string_view SeverityName(RunOutcome outcome);

}  // namespace pd::launcher
