// A recorded run explained: what the tool did, step by step, where it went wrong and what the
// controller was left with, read from the run's recording alone (its transfers, and the console
// lines of a recording that has them). Behind the operation "-explain"; it touches no bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "flashtool/i2c/transcript.h"
#include "flashtool/run/tool_contract.h"

namespace pd {

// The steps of an update as the wire shows them, in their order. Read-back is the page reading of
// any other operation; Other is a transfer that belongs to none of them.
enum class RunStep {
  HandOver,
  TcpcExit,
  Identification,
  FlashMode,
  Erase,
  Programming,
  Verifying,
  ReadBack,
  Signature,
  LeavingFlashMode,
  Reset,
  Restart,
  Other,
};
const char* RunStepName(RunStep step);

// How the recorded run ended.
enum class RunEnding {
  Pass,          // an update that wrote, verified and signed the image
  NotConfirmed,  // a PASS whose new firmware was not found running (the restart, the launcher's finding)
  Fail,          // a run to its end without a PASS (a refused chip, a failed erase, a failed read-back)
  Refused,       // the tool refused to begin: the battery, the address in use, the image
  Error,         // ended by an error: a failed platform call, an "Error: " of the tool
  CutOff,        // the recording stops before the run's end (a killed process, a PC that lost power)
  Ran,           // another operation that ran to its end
};
const char* RunEndingName(RunEnding ending);

struct ExplainedStep {
  RunStep Step = RunStep::Other;
  std::size_t First = 0, Last = 0;  // transfer numbers, from 1
  std::uint64_t Microseconds = 0;   // from its first transfer to the next step's, or its end
  std::string Detail;
};

struct Explanation {
  RunEnding Ending = RunEnding::Ran;
  // The one-line diagnosis: "verdict: FAIL - ...", the first line of Text.
  std::string Verdict;
  std::vector<ExplainedStep> Steps;
  // Where it went wrong: the transfer (from 1), its step and flash block (-1 for none); none for a
  // clean PASS.
  std::optional<std::size_t> WrongTransfer;
  RunStep WrongStep = RunStep::Other;
  int WrongBlock = -1;
  // A verify failure: the first differing flash address.
  std::optional<std::uint32_t> DifferingAddress;
  // The first transfer (from 1) that did not go through, whatever the diagnosis names.
  std::optional<std::size_t> FirstFailed;
  // What to do next, and its class.
  contract::Advice Advice = contract::Advice::Ended;
  contract::FailureClass Class() const { return contract::AdviceFor(Advice).Class; }
  // The whole explanation, one line ending each.
  std::string Text;

  // 0 when the run passed (or another operation ran to its end), else 1.
  int ExitCode() const { return Ending == RunEnding::Pass || Ending == RunEnding::Ran ? 0 : 1; }
};

// Explains the recording's run. Any recording that reads is explained; nothing here throws for a
// recording's content. `finding` is what the launcher's confirmation found after the update, when
// it made one: a PASS it did not confirm is explained as not confirmed.
Explanation ExplainRecording(const Recording& recording,
                             const std::optional<contract::ConfirmationFinding>& finding = std::nullopt);

}  // namespace pd
