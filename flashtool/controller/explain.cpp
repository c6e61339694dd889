// The explanation's text: the verdict line, the run, the steps, where it went wrong, what the
// controller was left with, the class and the advice.
#include "flashtool/controller/explain.h"

#include "flashtool/controller/explainer.h"

namespace pd {
namespace {

// Indexed by the numeric value of RunStep, so the order here must follow the enum: Erase is 4 and
// finds "erase". A step added to the enum needs its name at the same position.
const char* kStepNames[] = {"hand-over",     "TCPC exit", "identification", "flash mode",         "erase",
                            "programming",   "verifying", "read-back",      "signature",          "leaving flash mode",
                            "reset",         "restart",   "other"};

}  // namespace

const char* RunStepName(RunStep step) { return kStepNames[static_cast<int>(step)]; }

// The switch has no default, which lets a compiler warn about an ending without a name; the return
// after it covers a value outside the enum.
const char* RunEndingName(RunEnding ending) {
  switch (ending) {
    case RunEnding::Pass: return "PASS";
    case RunEnding::NotConfirmed: return "NOT CONFIRMED";
    case RunEnding::Fail: return "FAIL";
    case RunEnding::Refused: return "REFUSED";
    case RunEnding::Error: return "ERROR";
    case RunEnding::CutOff: return "CUT OFF";
    case RunEnding::Ran: return "ENDED";
  }
  return "ENDED";
}

namespace explain {

// Gives the phrase that Write puts after "controller left: ". StateAt picks the state; the flags
// only add detail, such as an erase that was sent but never started, or a signed image not yet
// reset.
std::string Explainer::StateText() const {
  switch (StateAt()) {
    case FlashState::ProgrammedUnerased:
      return "programmed over a flash that was not erased, its old signature still in place: it may start a mix of "
             "the old firmware and the image; run the package again to erase and program it whole";
    case FlashState::Untouched:
      return std::string("its flash untouched") + (eraseSent_ && !eraseStarted_ ? " (the erase did not happen)" : "") +
             (tcpcExited_ ? ", out of TCPC mode until it is reset or powered off" : "");
    case FlashState::EraseBegun:
      return "erased or partly erased (the erase was begun), no firmware: it starts its loader and can be updated again";
    case FlashState::Erased: return "erased, no firmware: it starts its loader and can be updated again";
    case FlashState::HalfProgrammed:
      // The division rounds a page number down to its block: with four pages to a block, page 10
      // lies in block 2.
      return Format("half-programmed (%d pages of 256 bytes written in whole, the last in block %d), no signature: it "
                    "starts its loader and can be updated again",
                    pagesWritten_, lastPageWritten_ / static_cast<int>(kPagesPerBlock));
    case FlashState::Unsigned:
      return "complete but unsigned (the image written, no signature): it starts its loader and can be updated again";
    case FlashState::Signed:
      return resetDone_ ? "complete and signed, and reset: it runs the new firmware"
                        : "complete and signed, not reset: it starts the new firmware at its next power-up";
  }
  return {};
}

// Builds the remark beside a step from the totals held in the members, not from the step's own
// transfers, so those totals must be complete before it is called. An empty result makes Write
// leave the remark out.
std::string Explainer::StepDetail(RunStep step) const {
  switch (step) {
    case RunStep::HandOver:
      // The part about the hand-over is dropped when 1E was never read, since there is then no
      // outcome to report.
      return "redriver parameters " + Hex(redriverBytes_) +
             (handOverReads_ == 0 ? std::string()
                                  : handedOver_ ? Format("; handed over after %d reads of 1E", handOverReads_)
                                                : Format("; not handed over after %d reads of 1E", handOverReads_));
    case RunStep::Identification:
      if (!chip_) return {};
      return "chip id " + Hex(*chip_) +
             (recognised_ ? Format(" (data-port prefix %02X %02X, %s addresses)", profile_.DataPortPrefix[0],
                                   profile_.DataPortPrefix[1], profile_.Form == AddressForm::ThreeByte ? "3-byte" : "2-byte")
                          : std::string(" (not a chip the tool knows)"));
    case RunStep::Erase:
      // The order of these cases matters: an erase that was never sent has no times to show, and
      // one that finished has an end time. What remains is an erase still busy at its last poll.
      if (eraseNotReady_ && !eraseSent_) return "the controller was not ready: no erase sent";
      if (eraseFinished_) return Format("%d busy polls; the erase took %s", busyPolls_, Milliseconds(eraseEndUs_ - eraseStartUs_).c_str());
      // Without any busy poll there is no transfer whose end could be taken, so the time is given
      // as 0.
      return Format("%d busy polls, still busy after %s", busyPolls_,
                    Milliseconds(lastBusyPoll_ == kNone ? 0 : EndOf(lastBusyPoll_) - eraseStartUs_).c_str());
    case RunStep::Programming:
      // Rounds up, so that a block begun counts as one: with four pages to a block, 9 pages give
      // (9 + 3) / 4 = 3 blocks. The page count in brackets is kept separately and can be lower.
      return Format("%zu blocks written (%d pages whose transfers all went through)",
                    (static_cast<std::size_t>(nextProgramPage_) + kPagesPerBlock - 1) / kPagesPerBlock, pagesWritten_);
    case RunStep::Verifying: {
      const auto differing = std::count_if(blocksCompared_.begin(), blocksCompared_.end(), [](const auto& b) { return b.second; });
      return Format("%zu blocks read and compared, ", blocksCompared_.size()) +
             (differing ? Format("%d differ", static_cast<int>(differing)) : std::string("all matched what was written"));
    }
    case RunStep::ReadBack: return Format("%d pages read", pagesRead_);
    case RunStep::Signature:
      return !signatureReady_ ? "the controller was not ready: not written"
                              : signatureWritten_ ? "written" : "not written: a transfer did not go through";
    case RunStep::Restart:
      return (firmwareReady_ ? Format("register 1A read 5A after %d reads", readyReads_)
                             : Format("register 1A never read 5A in %d reads", readyReads_)) +
             (parametersWritten_ ? "; redriver parameters written back" : "");
    default: return {};
  }
}

// Fills only the Text of e and reads its other fields, so the steps and the diagnosis must already
// be in place. Sections that do not apply to the run are left out, not printed empty.
void Explainer::Write(Explanation& e) const {
  std::string& out = e.Text;
  out = e.Verdict + "\n";
  if (rec_.Run) {
    std::string args;
    for (const std::string& a : rec_.Run->CommandLine) args += (args.empty() ? "" : " ") + a;
    out += Format("run: %s | controller: %s | address: 0x%02X | speed: %u kHz\n", args.c_str(), rec_.Run->ControllerId.c_str(),
                  static_cast<unsigned>(rec_.Run->SlaveAddress), static_cast<unsigned>(rec_.Run->SpeedKHz));
  } else {
    out += "run: no run line (a bench's transcript), read as an update\n";
  }
  out += Format("recording: %s, %zu transfers, ", rec_.Name.c_str(), count_) +
         (rec_.Prints.empty() ? std::string("no console lines (a recording of an older build, or a run that printed nothing)")
                              : Format("%zu console lines", rec_.Prints.size())) +
         "\n";
  if (rec_.LaterRuns > 0) {
    out += Format("runs: the first of %zu runs is explained (lines %d-%d); the others follow from line %d\n",
                  rec_.LaterRuns + 1, rec_.RunLine ? rec_.RunLine : 1, rec_.EndLine - 1, rec_.LaterRunLine);
  }
  if (rec_.OtherHashLines > 0) {
    out += Format("note: line %d is a \"#\" line that is no run line; the run explained ends before it\n", rec_.OtherHashLine);
  }
  // A call that threw is reported as such first; only otherwise does the error's text tell a
  // kernel driver from another program.
  if (rec_.FailedOpening) {
    out += std::string("went wrong at the run's opening of its device: ") +
           (rec_.FailedOpening->Threw ? "the platform call failed"
            : ErrorText().find(contract::kKernelDriverHoldsText) != std::string::npos
                ? "no device: a kernel driver holds the address"
                : "no device: another program holds the address") +
           "\n";
  }
  if (!e.Steps.empty()) {
    out += "steps (transfer numbers from 1; time on the run's clock from the step's first transfer to the next step's):\n";
    std::uint64_t total = 0;
    for (const ExplainedStep& s : e.Steps) {
      const std::string range = s.First == s.Last ? Format("transfer %zu", s.First) : Format("transfers %zu-%zu", s.First, s.Last);
      out += Format("  %-18s %-22s %14s", RunStepName(s.Step), range.c_str(), Milliseconds(s.Microseconds).c_str());
      if (!s.Detail.empty()) out += "  " + s.Detail;
      out += "\n";
      total += s.Microseconds;
    }
    out += "  total " + Milliseconds(total);
    for (const Recording::Print& p : rec_.Prints) {
      if (p.Console.Text.starts_with("Used Time=")) {
        // Trailing line ends are removed so that the quoted text stays on the total's line.
        std::string said = p.Console.Text;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        out += "; the tool printed \"" + said + "\"";
      }
    }
    out += "\n";
  }
  if (count_) {
    // FirstFailed counts from 1 while Failed takes an index from 0: transfer 12 is index 11.
    out += "first failed transfer: " + (e.FirstFailed ? Failed(*e.FirstFailed - 1) : std::string("none (every transfer went through)")) + "\n";
  }
  if (e.WrongTransfer) {
    const Recording::Step step = rec_.Steps[*e.WrongTransfer - 1];
    out += Format("went wrong at transfer %zu (line %d): %s\n", *e.WrongTransfer, step.Line, Describe(step.Transfer).c_str());
    // Block 0 is a real block and is printed; only a negative number means that no block is
    // concerned.
    out += std::string("  step: ") + RunStepName(e.WrongStep) + (e.WrongBlock >= 0 ? Format(", block %d", e.WrongBlock) : "") + "\n";
    // Silence of the tool is stated only when the recording holds console lines at all; without
    // them nothing can be said about what was printed.
    if (const Recording::Print* said = ToolMessageFrom(*e.WrongTransfer - 1)) {
      std::string text = said->Console.Text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // The cut counts bytes: a message of 250 keeps its first 200 and gains two dots.
      if (text.size() > 200) text = text.substr(0, 200) + "..";
      out += "  the tool printed there: \"" + text + "\"\n";
    } else if (!rec_.Prints.empty()) {
      out += "  the tool printed nothing about it\n";
    }
  }
  if (e.DifferingAddress) out += Format("first differing flash address: 0x%06X\n", static_cast<unsigned>(*e.DifferingAddress));
  // Left out for other operations, and for a run that failed at opening its device.
  if (operation_ == Operation::Update && !rec_.FailedOpening) out += "controller left: " + StateText() + "\n";
  if (finding_) out += "confirmation: " + contract::FindingWord(*finding_) + " (the launcher's, after the update)\n";
  // The class and the next step are both looked up from e.Advice, so the two lines cannot
  // disagree.
  out += std::string(contract::kExplainClassLine) + std::string(contract::FailureClassName(e.Class())) + "\n";
  out += std::string(contract::kExplainNextLine) + std::string(contract::AdviceFor(e.Advice).Next) + "\n";
}

// The order is fixed. Walk is given no Explanation, so what it learns from the recording stays in
// the members that StepDetail and StateText use; BuildSteps and Diagnose then work on e, and Write
// comes last to turn the result into text.
Explanation Explainer::Run() {
  Explanation e;
  Walk();
  BuildSteps(e);
  Diagnose(e);
  Write(e);
  return e;
}

}  // namespace explain

// The explainer is a temporary made for this one call, so nothing carries over from one recording
// to the next.
Explanation ExplainRecording(const Recording& recording, const std::optional<contract::ConfirmationFinding>& finding) {
  return explain::Explainer(recording, finding).Run();
}

}  // namespace pd
