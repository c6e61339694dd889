// What the launcher and the flash tool say to each other: the texts the launcher looks for in the
// tool's output, the explanation's lines and the launcher's finding it hands to it, and the
// advice both give for each kind of outcome, with its failure class. Both programs take these
// from here, so that the log block's `next:` and the explanation's say the same, and the README's
// table of the launcher's exit codes is held against this table by a test.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "flashtool/i2c/recording.h"
#include "flashtool/os/power.h"
#include "flashtool/os/refusal_texts.h"
#include "flashtool/os/sleep_hold.h"

namespace pd::contract {

// The command lines the launcher runs the tool with: slave address 0x40, fast bus, the carried
// image (the program and the image are payloads of the launcher's), and the operation: the full
// update, the confirmation that the controller runs the image's firmware, the query before the
// update (as the confirmation, asking once), and the explanation of a recording (followed by the
// recording's name and, after a PASS, what the confirmation found).
inline constexpr std::string_view kUpdateCommandLine = "KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W";
inline constexpr std::string_view kConfirmCommandLine = "KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin F";
inline constexpr std::string_view kQueryCommandLine = "KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin Q";
inline constexpr std::string_view kExplainCommandLine = "KVOZEROvu.exe -explain";

// The update's verdict file, in the folder the tool runs in: one of the two, in text mode (so LF
// or, on Windows, CR LF).
inline constexpr std::string_view kVerdictFile = "LogResult.txt";
inline constexpr std::string_view kVerdictPass = "PASS";
inline constexpr std::string_view kVerdictFail = "FAIL";

// The image's version: its signature field's two version bytes at this offset of the image,
// written "0.04" for 00 04.
inline constexpr std::size_t kImageVersionOffset = 0x4A;

// The environment the launcher hands the tool: the recording of its transfers, the power check's
// override (passed on as the user set it), and the file the tool reports its sleep hold in. Their
// owners keep them where the tool reads them.
inline constexpr std::string_view kRecordVariable = pd::kRecordVariable;
inline constexpr std::string_view kIgnorePowerVariable = pd::kIgnorePowerVariable;
inline constexpr std::string_view kSleepReportVariable = pd::kSleepReportVariable;
inline constexpr std::string_view kSleepReportFile = pd::kSleepReportFile;

// The tool's refusals for a condition that passes (the battery, the address in use, a busy
// device), by which the launcher tells "try again later": kept by the connection's and the power
// check's own layer.
inline constexpr std::string_view kBatteryRefusalText = pd::kBatteryRefusalText;
inline constexpr std::string_view kInUseText = pd::kInUseText;
inline constexpr std::string_view kResourceInUseText = pd::kResourceInUseText;
inline constexpr std::string_view kKernelDriverHoldsText = pd::kKernelDriverHoldsText;

// What the confirmation (F) and the query (Q) print, line by line (the values follow the texts).
inline constexpr std::string_view kImageVersionLine = "Image version=";
inline constexpr std::string_view kRunningVersionLine = "Running version=";
inline constexpr std::string_view kNotStartedLine = "Fw not started";
inline constexpr std::string_view kNotRunningLine = "Fw not running: ";

// The explanation's lines the launcher takes into the log block: each starts its line.
inline constexpr std::string_view kExplainVerdictLine = "verdict: ";
inline constexpr std::string_view kExplainClassLine = "class: ";
inline constexpr std::string_view kExplainNextLine = "next: ";

// A failure class, as fwupd keeps them: what kind of thing a deployment does next.
enum class FailureClass {
  None,        // nothing failed
  RetryLater,  // a passing condition (the battery, the controller in use): run again later
  PowerCycle,  // the controller must be restarted by a full power cycle first
  RunAgain,    // a run that failed on the way: run the package again
  Service,     // the PC or the package needs a person (the platform's I2C, a broken package)
  DoesNotFit,  // this package is not for this controller
  NotApplicable,  // this package is not for this PC's model: nothing was done, nothing is to be done
};

constexpr std::string_view FailureClassName(FailureClass c) {
  switch (c) {
    case FailureClass::None: return "none";
    case FailureClass::RetryLater: return "retry later";
    case FailureClass::PowerCycle: return "power cycle";
    case FailureClass::RunAgain: return "run again";
    case FailureClass::Service: return "service";
    case FailureClass::DoesNotFit: return "does not fit";
    case FailureClass::NotApplicable: return "not applicable";
  }
  return "service";
}

// Each kind of outcome, with its class and the one line of advice (the `next:` line).
enum class Advice {
  Confirmed,          // PASS, and the launcher found the new firmware running
  PassToConfirm,      // the tool's PASS, not yet confirmed (an explanation without the launcher's finding)
  NotStarted,         // PASS, but the firmware never reported ready
  OtherVersion,       // PASS, but the controller runs another version
  VersionUnreadable,  // PASS, but the version could not be read
  VerifyFailed,       // the flash did not hold the image (or its signature did not go on)
  EraseFailed,        // the erase did not happen, or did not finish
  StoppedAnswering,   // the controller stopped answering on the way (power loss)
  NoAnswer,           // the controller never answered at its address
  TransferFailed,     // one transfer failed before the flash was touched
  DoesNotFit,         // a chip the tool does not know, or one the settings refuse
  Battery,            // refused: the PC runs on a nearly empty battery
  InUse,              // refused: another program holds the address
  KernelDriver,       // refused: a kernel driver holds the address and was not let go of
  NoController,       // refused: the PC shows no I2C controller
  BadImage,           // refused: the package's image cannot be used
  PlatformError,      // a platform call failed
  CutOff,             // the run stopped before its end
  Ended,              // another operation that ran to its end
  PackageFiles,       // the launcher could not write, start or remove its files before the update
  Cancelled,          // a stop request before the tool began
  NotForThisPc,       // the launcher left a PC the release is not for alone
  Count,
};

struct AdviceRow {
  Advice Kind;
  FailureClass Class;
  std::string_view Next;
};

inline constexpr std::array<AdviceRow, static_cast<std::size_t>(Advice::Count)> kAdvice{{
    {Advice::Confirmed, FailureClass::None, "nothing; the record is written for the detection rule"},
    {Advice::PassToConfirm, FailureClass::None, "nothing; the launcher confirms that the controller runs the new firmware"},
    {Advice::NotStarted, FailureClass::PowerCycle,
     "power the PC off and on (a full power cycle restarts the controller), then run the package again; if it "
     "persists, the controller needs service"},
    {Advice::OtherVersion, FailureClass::RunAgain,
     "restart the PC and run the package again; the log's \"controller after\" shows what it reported"},
    {Advice::VersionUnreadable, FailureClass::RunAgain,
     "restart the PC and run the package again; if the version still cannot be read, send the log and the recording "
     "to support"},
    {Advice::VerifyFailed, FailureClass::RunAgain,
     "run the package again; a second FAIL on the same PC points to the flash (send the log and the recording to "
     "support)"},
    {Advice::EraseFailed, FailureClass::RunAgain,
     "run the package again; if the erase fails again, send the log and the recording to support"},
    {Advice::StoppedAnswering, FailureClass::PowerCycle,
     "power the PC off and on, then run the package again; if the controller stops answering again, send the log and "
     "the recording to support"},
    {Advice::NoAnswer, FailureClass::PowerCycle,
     "power the PC off and on, then run the package again; if the controller still does not answer, it needs service "
     "(send the log and the recording to support)"},
    {Advice::TransferFailed, FailureClass::RunAgain,
     "run the package again; if the same step fails again, send the log and the recording to support"},
    {Advice::DoesNotFit, FailureClass::DoesNotFit,
     "this package does not fit this controller: send the log and the recording to support"},
    {Advice::Battery, FailureClass::RetryLater,
     "connect the power adapter (or charge the battery to 25% or more), then run the package again"},
    {Advice::InUse, FailureClass::RetryLater,
     "close the other program that holds the address, or let the engine retry later"},
    {Advice::KernelDriver, FailureClass::Service,
     "unbind the kernel driver that holds the address (the log's \"kernel driver\" fact and the tool's error name it "
     "and how), then run the package again"},
    {Advice::NoController, FailureClass::Service,
     "check the platform's I2C driver (the tool found no I2C controller), then run the package again"},
    {Advice::BadImage, FailureClass::Service, "the package's firmware image cannot be used: send the log to support"},
    {Advice::PlatformError, FailureClass::Service,
     "check the platform's I2C driver, then run the package again; if the error repeats, send the log and the "
     "recording to support"},
    {Advice::CutOff, FailureClass::RunAgain,
     "run the package again once the PC is powered and nothing stops the update; the controller can be updated again "
     "from where it was left"},
    {Advice::Ended, FailureClass::None, "nothing"},
    {Advice::PackageFiles, FailureClass::Service, "run from a folder the account can write, as administrator"},
    {Advice::Cancelled, FailureClass::RunAgain, "run the package again; it was stopped before the update began"},
    {Advice::NotForThisPc, FailureClass::NotApplicable,
     "nothing on this PC; deploy the release to the PC models it is for"},
}};

constexpr const AdviceRow& AdviceFor(Advice a) { return kAdvice[static_cast<std::size_t>(a)]; }

static_assert([] {
  for (std::size_t i = 0; i < kAdvice.size(); ++i)
    if (static_cast<std::size_t>(kAdvice[i].Kind) != i) return false;
  return true;
}(), "kAdvice is in the order of Advice");

// What the launcher's confirmation found after a PASS, handed to the explanation as the word after
// the recording ("-explain <recording> <finding>"): "confirmed", "not-started", "unreadable", or
// "version=<what the controller reports>".
enum class Finding { Confirmed, NotStarted, OtherVersion, Unreadable };
struct ConfirmationFinding {
  Finding Kind = Finding::Confirmed;
  std::string Version;  // OtherVersion: what the controller reports
};

inline constexpr std::string_view kFindingConfirmed = "confirmed";
inline constexpr std::string_view kFindingNotStarted = "not-started";
inline constexpr std::string_view kFindingUnreadable = "unreadable";
inline constexpr std::string_view kFindingVersion = "version=";

inline std::string FindingWord(const ConfirmationFinding& f) {
  switch (f.Kind) {
    case Finding::Confirmed: return std::string(kFindingConfirmed);
    case Finding::NotStarted: return std::string(kFindingNotStarted);
    case Finding::Unreadable: return std::string(kFindingUnreadable);
    case Finding::OtherVersion: return std::string(kFindingVersion) + f.Version;
  }
  return {};
}

inline std::optional<ConfirmationFinding> ParseFinding(std::string_view word) {
  if (word == kFindingConfirmed) return ConfirmationFinding{Finding::Confirmed, {}};
  if (word == kFindingNotStarted) return ConfirmationFinding{Finding::NotStarted, {}};
  if (word == kFindingUnreadable) return ConfirmationFinding{Finding::Unreadable, {}};
  if (word.starts_with(kFindingVersion) && word.size() > kFindingVersion.size() && word.size() <= 32) {
    return ConfirmationFinding{Finding::OtherVersion, std::string(word.substr(kFindingVersion.size()))};
  }
  return std::nullopt;
}

// The diagnosis of a PASS the confirmation did not confirm (after "NOT CONFIRMED - "), and its advice.
inline std::string NotConfirmedWhy(const ConfirmationFinding& f) {
  switch (f.Kind) {
    case Finding::NotStarted: return "the image was written, verified and signed; but the firmware did not start after the update";
    case Finding::OtherVersion:
      return "the image was written, verified and signed; but the controller reports firmware " + f.Version +
             " after the update";
    case Finding::Unreadable:
      return "the image was written, verified and signed; but the firmware's version could not be read after the update";
    case Finding::Confirmed: break;
  }
  return "the image was written, verified and signed, and the new firmware confirmed running";
}
constexpr Advice NotConfirmedAdvice(Finding f) {
  return f == Finding::NotStarted     ? Advice::NotStarted
         : f == Finding::OtherVersion ? Advice::OtherVersion
         : f == Finding::Unreadable   ? Advice::VersionUnreadable
                                      : Advice::Confirmed;
}

}  // namespace pd::contract
