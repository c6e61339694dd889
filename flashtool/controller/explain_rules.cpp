// The diagnosis: an ordered table of rules (Explainer::Diagnose), the first that applies naming
// the verdict, why, the advice and the transfer to point at. What ended the run before any
// transfer comes first, then the first transfer that did not go through before what followed
// from it.
#include "flashtool/controller/explainer.h"

namespace pd::explain {

// Tests the furthest stage first and works back, so each check relies on the ones above it having
// failed. It reads the flags Walk leaves behind and means nothing before Walk has run.
FlashState Explainer::StateAt() const {
  if (signatureWritten_) return FlashState::Signed;
  // An erase command that was not acknowledged erased nothing, whatever the busy polls read.
  if (eraseSent_ && !eraseStarted_) return pagesWritten_ > 0 ? FlashState::ProgrammedUnerased : FlashState::Untouched;
  // Needs pages read back as well as written, and no flaw in programming. With 40 pages written
  // and one chunk that did not go through, the next check answers HalfProgrammed, even if pages
  // were read afterwards.
  if (pagesRead_ > 0 && pagesWritten_ > 0 && !programmingFlawed_) return FlashState::Unsigned;
  if (pagesWritten_ > 0) return FlashState::HalfProgrammed;
  if (eraseFinished_) return FlashState::Erased;
  if (eraseStarted_) return FlashState::EraseBegun;
  return FlashState::Untouched;
}

// Takes a zero-based index and prints it one-based: 7 becomes "transfer 8". The index goes
// straight into three arrays, so callers must rule out kNone first.
std::string Explainer::Failed(std::size_t i) const {
  const TranscriptTransfer t = rec_.Steps[i].Transfer;
  // Walk fills in a block for programming and verifying transfers alone; the others keep -1 and
  // get no block in the text.
  const std::string where = std::string(RunStepName(steps_[i])) + (blocks_[i] >= 0 ? Format(", block %d", blocks_[i]) : "");
  if (t.Threw) {
    return Format("transfer %zu (%s) failed: 0x%08X %s", i + 1, where.c_str(), static_cast<unsigned>(t.Code), t.Message.c_str());
  }
  return Format("transfer %zu (%s) did not go through: %s", i + 1, where.c_str(), StatusName(t.Result.Status));
}

// Returns the first error-stream message that starts with "Error: ", without its line ends. An
// empty result means there was none, which ToolError and PlatformCallFailed use as their test.
std::string Explainer::ErrorText() const {
  const Recording::Print* error = PrintStarting("Error: ", true);
  if (!error) return {};
  std::string text = error->Console.Text;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // A longer message keeps 300 bytes plus the two dots. The rules that look for a phrase in this
  // text therefore see no further than that.
  if (text.size() > 300) text = text.substr(0, 300) + "..";
  return text;
}

// Tells three cases apart: the platform call threw, the tool's error names a kernel driver, or
// neither. The last is reported as an address in use, without looking for words that say so.
bool Explainer::OpeningFailed(Finding& f) const {
  if (!rec_.FailedOpening) return false;
  if (rec_.FailedOpening->Threw) {
    f = {RunEnding::Error,
         Format("the run could not open its device: 0x%08X %s", static_cast<unsigned>(rec_.FailedOpening->Code),
                rec_.FailedOpening->Message.c_str()),
         contract::Advice::PlatformError};
  } else if (const std::string error = ErrorText(); error.find(contract::kKernelDriverHoldsText) != std::string::npos) {
    // The driver's name is taken as the word right after the phrase, up to the next space. With no
    // space left, find gives npos and the rest of the text is the name.
    std::string driver = error.substr(error.find(contract::kKernelDriverHoldsText) + contract::kKernelDriverHoldsText.size());
    driver = driver.substr(0, driver.find(' '));
    f = {RunEnding::Refused, "the tool could not open its device: the kernel driver " + driver + " holds the address",
         contract::Advice::KernelDriver};
  } else {
    f = {RunEnding::Refused, "the tool could not open its device: the address is in use by another program",
         contract::Advice::InUse};
  }
  return true;
}

// The tool's refusals to begin, told by its own words.
bool Explainer::ToolRefused(Finding& f) const {
  const std::string error = ErrorText();
  if (error.find(contract::kBatteryRefusalText) != std::string::npos) {
    // ErrorText returns only text that begins with "Error: ", so cutting that length off is in
    // range. The next line keeps the first sentence, or everything if no ". " follows.
    std::string said = error.substr(std::string_view("Error: ").size());
    said = said.substr(0, said.find(". "));
    f = {RunEnding::Refused, "the tool refused to erase the flash: " + said, contract::Advice::Battery};
    return true;
  }
  // Messages are tried in recorded order, each by its first line, so the earliest refusal decides.
  for (const Recording::Print& p : rec_.Prints) {
    std::string text = p.Console.Text.substr(0, p.Console.Text.find('\n'));
    // Must stay ahead of the "Bin file " test below, which this message would match too; it would
    // then be called a refused image with BadImage instead of one that does not fit.
    if (text.starts_with("Bin file too large for this chip")) {
      f = {RunEnding::Fail, "the image does not fit this chip's flash: \"" + text + "\"", contract::Advice::DoesNotFit};
      return true;
    }
    if (text.starts_with("Bin file ")) {
      f = {RunEnding::Refused, "the tool refused the firmware image: \"" + text + "\"", contract::Advice::BadImage};
      return true;
    }
    if (text.starts_with("Can not use PD flash in Gx")) {
      f = {RunEnding::Fail, "the tool refused the chip by its settings: \"" + text + "\"", contract::Advice::DoesNotFit};
      // The chip id read is the transfer to show for a refusal over the chip. If there was none
      // this is kNone, and Diagnose points at nothing.
      f.Wrong = idRead_;
      return true;
    }
  }
  return false;
}

// Walk stops at the transfer that threw, and a throw also counts as not going through, so
// firstBad_ is set here and is at most threw_.
bool Explainer::PlatformCallFailed(Finding& f) const {
  if (threw_ == kNone) return false;
  // Both failures are named when they differ: firstBad_ 4 and threw_ 9 give "transfer 5 ...; then
  // transfer 10 ...". The finding points at the earlier one; when they are equal, the transfer is
  // named once.
  f = {RunEnding::Error, (firstBad_ < threw_ ? Failed(firstBad_) + "; then " : std::string()) + Failed(threw_),
       contract::Advice::PlatformError, firstBad_};
  const std::string error = ErrorText();
  if (!error.empty()) f.Why += "; the tool ended with \"" + error + "\"";
  return true;
}

// Runs after ToolRefused and PlatformCallFailed, so a battery refusal or a platform call that
// threw has already been taken with its own advice.
bool Explainer::ToolError(Finding& f) const {
  const std::string error = ErrorText();
  if (error.empty()) return false;
  // Points at the first failed transfer, else at the last one sent, else at nothing when the run
  // sent none. The count_ test keeps count_ - 1 from wrapping around.
  f = {RunEnding::Error, (firstBad_ != kNone ? Failed(firstBad_) + "; " : std::string()) + "the tool ended with \"" + error + "\"",
       contract::Advice::PlatformError, firstBad_ != kNone ? firstBad_ : count_ ? count_ - 1 : kNone};
  return true;
}

bool Explainer::CutOff(Finding& f) const {
  // EndedNormally goes by the tool's closing words, or by the last transfers when the recording
  // has no console lines. Operations other than the update are not judged here and go on to
  // OtherOperation.
  if (operation_ != Operation::Update || EndedNormally()) return false;
  f = {RunEnding::CutOff,
       count_ ? Format("the recording stops in %s at transfer %zu, with no end: the controller was left %s",
                       RunStepName(steps_[count_ - 1]), count_, StateText().c_str())
              : "the recording stops after its run line: the run sent nothing",
       contract::Advice::CutOff, count_ ? count_ - 1 : kNone};
  return true;
}

bool Explainer::NeverAnswered(Finding& f) const {
  // Walk clears silentFrom_ at any transfer that ends otherwise than with an unacknowledged
  // address. A final value of 0 therefore means that all of them went unacknowledged. This also
  // covers a run of a single transfer, which Silent() would not count because it wants two.
  if (count_ == 0 || silentFrom_ != 0) return false;
  // A transcript without a run line names no address, so the text falls back on 0x40.
  const unsigned address = rec_.Run ? rec_.Run->SlaveAddress : 0x40;
  f = {RunEnding::Fail,
       Format("the controller never answered at 0x%02X: none of the run's %zu transfers was acknowledged (no "
              "controller at that address, or one without power)",
              address, count_),
       contract::Advice::NoAnswer, 0};
  return true;
}

// Another operation than the update: it failed where a transfer failed or the tool said so.
bool Explainer::OtherOperation(Finding& f) const {
  if (operation_ == Operation::Update) return false;
  // Either the status read before the erase showed the controller not ready, or the erase was sent
  // and no busy poll ever read as done. If there were no polls, lastBusyPoll_ is kNone.
  if (operation_ == Operation::Erase && (eraseNotReady_ || (eraseSent_ && !eraseFinished_))) {
    f = {RunEnding::Fail, eraseNotReady_ ? "the controller was not ready for the erase" : "the erase never finished",
         contract::Advice::EraseFailed, eraseNotReady_ ? notReady_ : lastBusyPoll_};
    // An earlier failure takes over the blame: with firstBad_ 3 and notReady_ 6 the finding moves
    // to index 3 and the advice to TransferFailed. If the status read itself failed the two are
    // equal, and the erase finding stands. A Wrong of kNone is the largest value, so any failed
    // transfer comes before it.
    if (firstBad_ != kNone && firstBad_ < f.Wrong) {
      f.Why = Failed(firstBad_) + "; then " + f.Why;
      f.Advice = contract::Advice::TransferFailed;
      f.Wrong = firstBad_;
    }
    return true;
  }
  // Silence needs at least two unacknowledged transfers at the very end. With 40 transfers,
  // silentFrom_ 38 counts, but 39 is a lone failure and is left to the next check.
  if (Silent()) {
    f = {RunEnding::Fail,
         Format("from transfer %zu (%s) on, the controller acknowledged nothing: it lost its power or left the bus",
                silentFrom_ + 1, RunStepName(steps_[silentFrom_])),
         contract::Advice::StoppedAnswering, silentFrom_};
    return true;
  }
  if (firstBad_ != kNone) {
    f = {RunEnding::Fail, Failed(firstBad_), contract::Advice::TransferFailed, firstBad_};
    return true;
  }
  // These marks are searched for anywhere in a message. The outer loop runs over the messages, so
  // the earliest message decides, and the order of the table matters only when one message holds
  // two marks.
  static constexpr std::pair<std::string_view, contract::Advice> kFailures[] = {
      {contract::kNotStartedLine, contract::Advice::NotStarted},
      {"Fw version mismatch", contract::Advice::OtherVersion},
      {"could not be read", contract::Advice::VersionUnreadable},
      {"Chip Erase Fail", contract::Advice::EraseFailed},
  };
  for (const Recording::Print& p : rec_.Prints) {
    for (const auto& [mark, advice] : kFailures) {
      if (p.Console.Text.find(mark) == std::string::npos) continue;
      std::string text = p.Console.Text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // After counts the transfers recorded before the message, so After - 1 is the index of the
      // last of them. A message printed before any transfer has 0 and points at nothing.
      f = {RunEnding::Fail, "the tool said \"" + text + "\"", advice, p.After ? p.After - 1 : kNone};
      return true;
    }
  }
  // Reached when neither the transfers nor the messages show a failure. As this rule answers for
  // each operation but the update, the rules after it deal with updates alone.
  f = {RunEnding::Ran, Format("the run ran to its end (%zu transfers)", count_), contract::Advice::Ended};
  return true;
}

// The update never reached flash mode: the tool did not take the chip.
bool Explainer::ChipNotIdentified(Finding& f) const {
  // Walk sets flashMode_ when it sees the command to enter flash mode, whether or not that
  // transfer went through. A failed entry is thus left to FailedBeforeProgramming.
  if (flashMode_) return false;
  // Silence counts here only if it began at or before the id read; silence that began later cannot
  // explain an id the tool did not take.
  if (Silent() && (idRead_ == kNone || silentFrom_ <= idRead_)) {
    f = {RunEnding::Fail,
         Format("from transfer %zu (%s) on, the controller acknowledged nothing: it lost its power or left the bus; "
                "the tool read no chip id",
                silentFrom_ + 1, RunStepName(steps_[silentFrom_])),
         contract::Advice::StoppedAnswering, silentFrom_};
    return true;
  }
  // The same bound applies to a single failure. One after the id read is not blamed for the
  // identification and falls through to the chip id finding below.
  if (firstBad_ != kNone && (idRead_ == kNone || firstBad_ <= idRead_)) {
    // Compared by index because chip_ cannot tell: Classify stores an id even for a failed read,
    // filled with zeros where no bytes came, and those would be printed as if the controller had
    // sent them.
    const bool idFailed = firstBad_ == idRead_;
    f = {RunEnding::Fail,
         Failed(firstBad_) + (idFailed ? std::string(": the tool read no chip id and stopped")
                                       : "; then the identification read " + (chip_ ? Hex(*chip_) : std::string("nothing")) +
                                             ", which the tool does not know"),
         contract::Advice::TransferFailed, firstBad_};
    return true;
  }
  f = {RunEnding::Fail,
       chip_ ? "the controller answered with chip id " + Hex(*chip_) + ", which the tool does not know"
             : std::string("the run ended before the identification"),
       chip_ ? contract::Advice::DoesNotFit : contract::Advice::TransferFailed, idRead_ != kNone ? idRead_ : count_ ? count_ - 1 : kNone};
  // Adds the first line of the tool's own failure message, looked for from the id read on, or from
  // the first transfer if no id was read.
  if (const Recording::Print* refusal = ToolMessageFrom(idRead_ != kNone ? idRead_ : 0)) {
    f.Why += ": \"" + refusal->Console.Text.substr(0, refusal->Console.Text.find('\n')) + "\"";
  }
  return true;
}

// A signed image: PASS, unless the restart or the launcher's confirmation says otherwise.
bool Explainer::Passed(Finding& f) const {
  // Stands ahead of the rules for failed and silent transfers, so a controller that drops off the
  // bus after signing is not reported as a failed update. Walk sets signatureWritten_ once the
  // group's status read was ready and no transfer of the signature's write failed.
  if (!signatureWritten_) return false;
  constexpr const char* kSigned = "the image was written, verified and signed";
  // Starts from the good outcome; the branches below change only the fields that their evidence
  // contradicts.
  f = {RunEnding::Pass, std::string(kSigned) + ", and the controller reset",
       finding_ ? contract::Advice::Confirmed : contract::Advice::PassToConfirm};
  // A finding other than Confirmed settles the ending, the reason and the advice. The recording
  // then only adds a transfer to point at: the reset first, then the last ready read, then the
  // first failure.
  if (finding_ && finding_->Kind != contract::Finding::Confirmed) {
    f.Ending = RunEnding::NotConfirmed;
    f.Why = contract::NotConfirmedWhy(*finding_);
    f.Advice = contract::NotConfirmedAdvice(finding_->Kind);
    if (!resetDone_) {
      f.Why += Format("; the reset did not go through (transfer %zu)", silentFrom_ != kNone ? silentFrom_ + 1 : count_);
      // A written signature implies recorded transfers, so count_ - 1 cannot wrap around here.
      f.Wrong = silentFrom_ != kNone ? silentFrom_ : count_ - 1;
    } else if (redriver_ && !firmwareReady_ && lastReadyRead_ != kNone) {
      f.Wrong = lastReadyRead_;
    } else if (firstBad_ != kNone) {
      f.Why += "; " + Failed(firstBad_);
      f.Wrong = firstBad_;
    }
    return true;
  }
  // The ending stays Pass, because the signature is in the flash; the reason and the advice change
  // to say that the new firmware was not started.
  if (!resetDone_) {
    f.Why = std::string(kSigned) + "; but the reset did not go through" +
            (silentFrom_ != kNone ? Format(" (the controller acknowledged nothing from transfer %zu on)", silentFrom_ + 1)
                                  : std::string());
    f.Wrong = silentFrom_ != kNone ? silentFrom_ : firstBad_;
    f.Advice = contract::Advice::NotStarted;
  } else if (redriver_ && !firmwareReady_ && lastReadyRead_ != kNone) {
    // Needs at least one ready read after the reset, since without one the recording says nothing
    // about the firmware. firmwareReady_ holds the result of the last read, so a late success
    // clears earlier misses.
    f.Ending = RunEnding::NotConfirmed;
    f.Wrong = lastReadyRead_;
    f.Why = Format("%s, and the controller reset; but the firmware did not report ready after the reset (register 1A, "
                   "%d reads)",
                   kSigned, readyReads_);
    f.Advice = contract::Advice::NotStarted;
  } else if (redriver_ && !handedOver_ && lastHandOverRead_ != kNone) {
    // Changes the reason and the transfer only: the hand-over came before the update, so ending
    // and advice stay as they were.
    f.Wrong = lastHandOverRead_;
    f.Why = Format("%s, and the controller reset; the redriver was not handed over before the update (%d reads of 1E)",
                   kSigned, handOverReads_);
  }
  return true;
}

bool Explainer::StoppedAnswering(Finding& f) const {
  if (!Silent()) return false;
  // An unacknowledged transfer is a failed one too, so firstBad_ is at most silentFrom_. With
  // firstBad_ 11 and silentFrom_ 29 the text names transfers 12 and 30, and the finding points at
  // 12.
  f = {RunEnding::Fail,
       (firstBad_ < silentFrom_ ? Failed(firstBad_) + "; then " : std::string()) +
           Format("from transfer %zu (%s) on, the controller acknowledged nothing: it lost its power or left the bus",
                  silentFrom_ + 1, RunStepName(steps_[silentFrom_])),
       contract::Advice::StoppedAnswering, firstBad_};
  return true;
}

// A transfer of the identification, flash mode or erase that failed comes before what followed
// from it (a status read that failed is no "not ready").
bool Explainer::FailedBeforeProgramming(Finding& f) const {
  if (firstBad_ == kNone) return false;
  const RunStep step = steps_[firstBad_];
  if (step != RunStep::HandOver && step != RunStep::TcpcExit && step != RunStep::Identification &&
      step != RunStep::FlashMode && step != RunStep::Erase) {
    // Failures in programming, verifying, signing or later are left to UpdateFailed.
    return false;
  }
  // From here single fields are set, and Ending keeps its default, Fail. That relies on the rules
  // before this one leaving the finding untouched when they return false.
  f.Wrong = firstBad_;
  if (firstBad_ == eraseCommand_) {
    f.Advice = contract::Advice::EraseFailed;
    const TranscriptTransfer t = rec_.Steps[firstBad_].Transfer;
    // The consequence comes from what followed: the tool's "Erase Fail" message means it stopped,
    // while pages written without that message mean it programmed over the old contents.
    f.Why = Format("the erase command, transfer %zu, did not go through (%s): the erase did not happen", firstBad_ + 1,
                   t.Threw ? t.Message.c_str() : StatusName(t.Result.Status)) +
            (PrintStarting("Erase Fail", false)
                 ? std::string("; the tool found the flash not erased and stopped before programming")
                 : pagesWritten_ > 0 ? std::string("; the tool programmed over the flash that was not erased") : std::string());
    return true;
  }
  f.Advice = contract::Advice::TransferFailed;
  f.Why = Failed(firstBad_);
  // A failed status read delivers no byte, ByteRead makes that 0, and Walk sees the ready bit
  // clear. Hence the same transfer can be both the first failure and the "not ready" one.
  if (firstBad_ == notReady_) {
    f.Why += ": the status before the erase could not be read, so the tool took the controller for not ready and "
             "sent no erase";
  } else if (eraseNotReady_) {
    f.Why += Format("; then the controller was not ready for the erase (status read at transfer %zu)", notReady_ + 1);
  } else if (eraseSent_ && !eraseFinished_) {
    f.Why += "; then the erase never finished: " + StepDetail(RunStep::Erase);
  } else if (!PrintStarting("Erase Fail", false)) {
    // The fields already set do no harm: of the two rules left, EraseFailed and UpdateFailed,
    // whichever applies assigns the whole finding anew.
    return false;  // it did no harm there: what failed later says more
  }
  return true;
}

bool Explainer::EraseFailed(Finding& f) const {
  if (eraseNotReady_) {
    f = {RunEnding::Fail,
         Format("the controller was not ready for the erase (status read at transfer %zu read %02X)", notReady_ + 1,
                ByteRead(rec_.Steps[notReady_].Transfer)),
         contract::Advice::EraseFailed, notReady_};
    return true;
  }
  if (eraseSent_ && !eraseFinished_) {
    f = {RunEnding::Fail, "the erase never finished: " + StepDetail(RunStep::Erase), contract::Advice::EraseFailed,
         lastBusyPoll_};
    return true;
  }
  // Pages written would contradict "stopped before programming", so such a run goes on to
  // UpdateFailed.
  if (const Recording::Print* said = PrintStarting("Erase Fail", false); said && pagesWritten_ == 0) {
    f = {RunEnding::Fail, "the erase did not happen: the flash read back after it was not erased, and the tool stopped "
                          "before programming",
         contract::Advice::EraseFailed, said->After ? said->After - 1 : kNone};
    return true;
  }
  return false;
}

// The last rule, and one that always applies, so the loop in Diagnose cannot end without a
// finding. The order puts a failed transfer before a status that was not ready, and that before a
// difference in the bytes.
bool Explainer::UpdateFailed(Finding& f) const {
  f = {RunEnding::Fail, "", contract::Advice::VerifyFailed};
  if (firstBad_ != kNone) {
    f.Wrong = firstBad_;
    f.Why = Failed(firstBad_);
  } else if (notReady_ != kNone && notReadyStep_ == RunStep::Signature) {
    f.Wrong = notReady_;
    f.Why = Format("the controller was not ready for the signature (status read at transfer %zu): the image was "
                   "verified, but not signed",
                   notReady_ + 1);
  } else if (notReady_ != kNone) {
    // An erase that was not ready has been taken by EraseFailed and the signature by the branch
    // above, which leaves programming, the one step for which Walk records notReadyBlock_.
    f.Wrong = notReady_;
    f.Why = Format("the controller was not ready to program block %d (status read at transfer %zu)", notReadyBlock_,
                   notReady_ + 1);
  } else if (firstDifference_) {
    f.Wrong = firstDifference_->Transfer;
    // Also serves as a marker: VerifyDifference compares Why with this text to know that it may
    // replace it with the exact address.
    f.Why = kVerifyFound;
  } else if (signatureTried_) {
    f.Wrong = signatureAt_;
    f.Why = "the signature was not written: " + StepDetail(RunStep::Signature);
  } else {
    f.Why = "the image was not verified";
  }
  return true;
}

// The first differing byte of a failed verify: the tool's own message names it, else the written
// and read bytes show it.
void Explainer::VerifyDifference(Finding& f, Explanation& e) const {
  if (operation_ != Operation::Update || f.Ending != RunEnding::Fail || pagesRead_ == 0) return;
  std::optional<Difference> first = firstDifference_;
  if (const Recording::Print* said = PrintStarting("Verify fail at ", false)) {
    int block = 0, byte = 0, address = 0;
    // All three numbers must parse, and the sign is checked before the casts to unsigned;
    // otherwise the difference found by the walk is kept.
    if (std::sscanf(said->Console.Text.c_str(), "Verify fail at %d K %d Byte,Bin address %d", &block, &byte, &address) == 3 &&
        address >= 0) {
      // Address 1000 gives page 3 and byte 232 within it.
      const auto page = static_cast<std::uint32_t>(address) / 256u;
      const std::size_t j = static_cast<std::uint32_t>(address) % 256u;
      const auto read = pagesCompared_.find(page);
      const auto programmed = programmed_.find(page);
      if (read != pagesCompared_.end()) {
        std::optional<std::uint8_t> expected;
        // An expected byte exists only if its chunk was sent in this run. Without it the text says
        // that the page was never programmed.
        if (programmed != programmed_.end() && programmed->second.Chunk[j / kFlashChunkSize]) expected = programmed->second.Bytes[j];
        first = Difference{static_cast<std::uint32_t>(address), expected, read->second.second[j], read->second.first};
      }
    }
  }
  if (!first) return;
  e.DifferingAddress = first->Address;
  // With no transfer blamed, or only the general verify text, the difference becomes the whole
  // reason. Otherwise it is appended, and the finding keeps pointing at the earlier cause.
  const bool verifyAlone = f.Wrong == kNone || f.Why == kVerifyFound;
  if (verifyAlone) f.Wrong = first->Transfer;
  // When a read delivered too few bytes, the value shown is what the buffer already held at that
  // place, so the text adds that no byte came.
  f.Why = (verifyAlone ? std::string() : f.Why + "; ") +
          Format("the verify found flash address 0x%06X (block %u, byte %u) reading %02X", static_cast<unsigned>(first->Address),
                 static_cast<unsigned>(first->Address / kFlashBlockSize), static_cast<unsigned>(first->Address % kFlashBlockSize),
                 first->Read) +
          (rec_.Steps[first->Transfer].Transfer.In.size() <= first->Address % kFlashPageSize
               ? std::string(" (the read delivered no byte there)")
               : std::string()) +
          (first->Expected ? Format(" where the image has %02X", *first->Expected)
                           : std::string(" (the page was never programmed in this run)"));
}

void Explainer::Diagnose(Explanation& e) {
  // In their order: the first that applies is the diagnosis. What ended the run before any
  // transfer comes first, then the first failed transfer before what followed from it.
  static constexpr Rule kRules[] = {
      &Explainer::OpeningFailed,  &Explainer::ToolRefused,       &Explainer::PlatformCallFailed,
      &Explainer::ToolError,      &Explainer::CutOff,            &Explainer::NeverAnswered,
      &Explainer::OtherOperation, &Explainer::ChipNotIdentified, &Explainer::Passed,
      &Explainer::StoppedAnswering, &Explainer::FailedBeforeProgramming, &Explainer::EraseFailed,
      &Explainer::UpdateFailed,
  };
  Finding f;
  for (const Rule rule : kRules) {
    if ((this->*rule)(f)) break;
  }
  // Must follow the rules, whose ending and reason it reads, and precede the copying below, since
  // it may still change Why and Wrong.
  VerifyDifference(f, e);
  e.Ending = f.Ending;
  e.Advice = f.Advice;
  // Kept apart from WrongTransfer: the first failure is reported even when the diagnosis points
  // elsewhere or the run passed.
  if (firstBad_ != kNone) e.FirstFailed = firstBad_ + 1;
  // Indices become one-based for the reader, so 41 is shown as 42. The bound guards the two array
  // reads that follow.
  if (f.Wrong != kNone && f.Wrong < count_) {
    e.WrongTransfer = f.Wrong + 1;
    e.WrongStep = steps_[f.Wrong];
    e.WrongBlock = blocks_[f.Wrong];
  }
  e.Verdict = std::string(contract::kExplainVerdictLine) + RunEndingName(e.Ending) + " - " + f.Why;
}

}  // namespace pd::explain
