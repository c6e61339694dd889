// The walk over a recording: each transfer classified into its step, and what the run did to
// the controller's flash kept as it went (the chip, the erase, the pages written and read, the
// signature, the reset), with the first transfer that did not go through.
#include "flashtool/controller/explainer.h"

namespace pd::explain {

// The step of the write group (write enable, status latch, status read) starting at `i`, told by
// the transfer after it; a group the controller was not ready for goes with the step due.
RunStep Explainer::GroupStep(std::size_t i) {
  if (i + 3 < count_) {
    const TranscriptTransfer next = rec_.Steps[i + 3].Transfer;
    const Frame* frame = FrameOf(next.Kind, next.Out, next.ReadCount, profile_.DataPortPrefix);
    if (frame == &frames::kFlashCommand && next.Out[2] == static_cast<std::uint8_t>(FlashCommand::ChipErase)) {
      return RunStep::Erase;
    }
    if (frame == &frames::kAddress3 || frame == &frames::kAddress2) {
      return next.Out[2] == kSignatureOffset ? RunStep::Signature : RunStep::Programming;
    }
  }
  if (!eraseSent_ && !eraseNotReady_) return RunStep::Erase;
  if (pagesRead_ > 0) return RunStep::Signature;
  return RunStep::Programming;
}

void Explainer::PageRead(std::size_t i, const TranscriptTransfer& t) {
  // The tool reads a block's four pages into one buffer that starts as zeros: a read that
  // delivers less leaves the bytes before in place.
  if (readPage_ % kPagesPerBlock == 0) readBuffer_.fill(0);
  std::copy(t.In.begin(), t.In.begin() + static_cast<std::ptrdiff_t>(std::min(t.In.size(), readBuffer_.size())),
            readBuffer_.begin());
  ++pagesRead_;
  if (current_ != RunStep::Verifying) return;
  const int block = BlockOfPage(readPage_);
  pagesCompared_[readPage_] = {i, readBuffer_};
  bool& differed = blocksCompared_[block];
  const auto programmed = programmed_.find(readPage_);
  for (std::size_t j = 0; j < kFlashPageSize; ++j) {
    std::optional<std::uint8_t> expected;
    if (programmed != programmed_.end() && programmed->second.Chunk[j / kFlashChunkSize]) expected = programmed->second.Bytes[j];
    if (!expected || *expected == readBuffer_[j]) continue;
    differed = true;
    if (!firstDifference_) firstDifference_ = Difference{readPage_ * 256u + static_cast<std::uint32_t>(j), expected, readBuffer_[j], i};
  }
}

void Explainer::Classify(std::size_t i, const TranscriptTransfer& t) {
  const bool through = WentThrough(t);
  // Each transfer told by the frame it fits, from the table the tool sends from.
  const Frame* frame = FrameOf(t.Kind, t.Out, t.ReadCount, profile_.DataPortPrefix);
  const auto is = [frame](const Frame& f) { return frame == &f; };
  const auto command = [&](FlashCommand code) {
    return is(frames::kFlashCommand) && t.Out[2] == static_cast<std::uint8_t>(code) && t.Out[3] == kCommandGo;
  };
  // Plain registers and the fixed flash-interface transfers first.
  if (is(frames::kTcpcExitWithDummy) || is(frames::kTcpcExit)) {
    current_ = RunStep::TcpcExit;
    tcpcExited_ = tcpcExited_ || through;
    return;
  }
  if (!tcpcExited_ && !flashMode_ && is(frames::kRedriverRead)) {
    current_ = RunStep::HandOver;
    redriver_ = true;
    redriverBytes_ = t.In;
    return;
  }
  if (current_ == RunStep::HandOver &&
      (is(frames::kHandOverRequest) || is(frames::kHandOverRead))) {
    if (is(frames::kHandOverRead)) {
      ++handOverReads_;
      lastHandOverRead_ = i;
      handedOver_ = ByteRead(t) == 0;
    }
    return;
  }
  if (is(frames::kChipId)) {
    current_ = RunStep::Identification;
    idRead_ = i;
    ChipId id{};
    std::copy(t.In.begin(), t.In.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(t.In.size(), 4)), id.begin());
    chip_ = id;
    if (const std::optional<ChipProfile> profile = ProfileForChip(id)) {
      profile_ = *profile;
      recognised_ = true;
    } else {
      recognised_ = false;
    }
    return;
  }
  if (is(frames::kFlashModeEnter)) {
    current_ = RunStep::FlashMode;
    flashMode_ = true;
    return;
  }
  if (is(frames::kFlashModeLeave)) {
    current_ = RunStep::LeavingFlashMode;
    leftFlashMode_ = true;
    inWrite_ = false;
    return;
  }
  if (is(frames::kResetControlRead) || is(frames::kResetControlWrite)) {
    current_ = RunStep::Reset;
    return;
  }
  if (is(frames::kResetRelease)) {
    current_ = RunStep::Reset;
    resetSent_ = true;
    resetDone_ = resetDone_ || through;
    return;
  }
  if (resetSent_ && is(frames::kFirmwareReady)) {
    current_ = RunStep::Restart;
    ++readyReads_;
    lastReadyRead_ = i;
    firmwareReady_ = ByteRead(t) == reg::kFirmwareRunning;
    return;
  }
  if (resetSent_ && is(frames::kRedriverWrite)) {
    current_ = RunStep::Restart;
    parametersWritten_ = true;
    return;
  }

  // Flash work.
  if (command(FlashCommand::WriteEnable)) {
    const RunStep step = GroupStep(i);
    current_ = step;
    inWrite_ = false;
    // The group's status read decides whether the work goes on.
    if (i + 2 < count_) {
      const TranscriptTransfer status = rec_.Steps[i + 2].Transfer;
      const bool ready = (ByteRead(status) & kReadyBit) != 0;
      if (step == RunStep::Signature) {
        signatureTried_ = true;
        signatureReady_ = ready;
        signatureAt_ = i + 2;
      }
      if (!ready) {
        if (step == RunStep::Erase) eraseNotReady_ = true;
        if (notReady_ == kNone) {
          notReady_ = i + 2;
          notReadyStep_ = step;
          if (step == RunStep::Programming) notReadyBlock_ = BlockOfPage(nextProgramPage_);
        }
        if (step == RunStep::Programming) programmingFlawed_ = true;
      } else {
        inWrite_ = step == RunStep::Programming || step == RunStep::Signature;
        writeStep_ = step;
      }
    }
    if (step == RunStep::Programming) workPage_ = nextProgramPage_;
    return;
  }
  if (command(FlashCommand::ChipErase)) {
    current_ = RunStep::Erase;
    eraseSent_ = true;
    eraseStarted_ = eraseStarted_ || through;
    eraseCommand_ = i;
    eraseStartUs_ = t.Microseconds;
    return;
  }
  if (is(frames::kBusy)) {
    current_ = RunStep::Erase;
    ++busyPolls_;
    lastBusyPoll_ = i;
    busy_ = ByteRead(t, busy_);
    if ((busy_ & kBusyBit) == 0 && !eraseFinished_) {
      eraseFinished_ = true;
      eraseEndUs_ = t.Microseconds;
    }
    return;
  }
  if (command(FlashCommand::WriteDisable)) {
    inWrite_ = false;
    if (current_ == RunStep::Programming && programCommand_) {
      nextProgramPage_ = programPage_ + 1;
      programCommand_ = false;
    }
    return;
  }
  if (is(frames::kAddress3) || is(frames::kAddress2)) {
    std::uint32_t page = t.Out[3];
    if (profile_.Form == AddressForm::ThreeByte && t.Out.size() >= 5) page |= static_cast<std::uint32_t>(t.Out[4] >> profile_.PageHighShift) << 8;
    if (inWrite_) {
      current_ = writeStep_;
      programPage_ = page;
      workPage_ = page;
      chunk_ = 0;
      programmingFlawedPage_ = !through;
    } else if (current_ != RunStep::Erase) {
      current_ = operation_ == Operation::Update ? RunStep::Verifying : RunStep::ReadBack;
      readPage_ = page;
    }
    // Right after the erase, page 0 is read back to see the erase in the flash: part of the erase.
    return;
  }
  if (command(FlashCommand::PageProgram)) {
    if (current_ == RunStep::Programming) {
      programCommand_ = true;
      programmingFlawedPage_ = programmingFlawedPage_ || !through;
    }
    return;
  }
  if (command(FlashCommand::PageRead)) return;
  if (is(frames::kPageData)) {
    if (current_ != RunStep::Erase) PageRead(i, t);
    return;
  }
  if (is(frames::kChunk) || is(frames::kSignatureData)) {
    if (current_ == RunStep::Signature) return;
    if (current_ == RunStep::Programming && t.Out.size() == 2 + kFlashChunkSize && chunk_ < 2) {
      programmingFlawedPage_ = programmingFlawedPage_ || !through;
      ProgrammedPage& page = programmed_[programPage_];
      std::copy(t.Out.begin() + 2, t.Out.end(), page.Bytes.begin() + chunk_ * kFlashChunkSize);
      page.Chunk[chunk_] = true;
      if (++chunk_ == 2 && !programmingFlawedPage_) {
        ++pagesWritten_;
        lastPageWritten_ = static_cast<int>(programPage_);
      }
    }
    return;
  }
  // The status latch and status read of a finish, and anything else, go with the step they are in.
}

void Explainer::Walk() {
  for (std::size_t i = 0; i < count_; ++i) {
    const TranscriptTransfer t = rec_.Steps[i].Transfer;
    Classify(i, t);
    // The signature's address, command and data must go through for it to be written.
    if (current_ == RunStep::Signature && inWrite_ && !WentThrough(t)) signatureDelivered_ = false;
    steps_[i] = current_;
    if (current_ == RunStep::Programming) {
      blocks_[i] = BlockOfPage(workPage_);
      if (!WentThrough(t)) programmingFlawed_ = true;
    }
    if (current_ == RunStep::Verifying) blocks_[i] = BlockOfPage(readPage_);
    if (!WentThrough(t) && firstBad_ == kNone) firstBad_ = i;
    if (t.Threw) {
      threw_ = i;
      break;
    }
    const bool silent = !t.Threw && t.Result.Status == I2cTransferStatus::SlaveAddressNotAcknowledged;
    if (!silent) silentFrom_ = kNone;
    else if (silentFrom_ == kNone) silentFrom_ = i;
  }
  if (signatureTried_) signatureWritten_ = signatureReady_ && signatureDelivered_;
}

const Recording::Print* Explainer::PrintStarting(std::string_view start, bool error) const {
  for (const Recording::Print& p : rec_.Prints) {
    if (p.Console.Error == error && p.Console.Text.substr(0, start.size()) == start) return &p;
  }
  return nullptr;
}

// The tool's own words about a failure, printed at or after the transfer: the first message that
// reports one.
const Recording::Print* Explainer::ToolMessageFrom(std::size_t transfer) const {
  static constexpr std::string_view kMarks[] = {"Verify fail", "Erase Fail", "Error: ", "Chip ID not supported", "could not be read",
                                                "Bin file too large", "Can not use PD flash", "Programming signature Fail",
                                                "Chip Erase Fail"};
  for (const Recording::Print& p : rec_.Prints) {
    if (p.After < transfer + 1) continue;
    for (const std::string_view mark : kMarks) {
      if (p.Console.Text.find(mark) != std::string::npos) return &p;
    }
  }
  return nullptr;
}

bool Explainer::EndedNormally() const {
  if (!rec_.Prints.empty()) {
    // The tool's own last words of an update that ran to its end, or of a refusal.
    for (const Recording::Print& p : rec_.Prints) {
      const std::string& text = p.Console.Text;
      if (text.starts_with("Used Time=") || text.starts_with("Can not use PD flash") ||
          text.starts_with("Chip ID not supported") || text.starts_with("Bin file too large")) {
        return true;
      }
    }
    return false;
  }
  // A recording without console lines: the update's last transfers.
  if (!flashMode_) return chip_ && !recognised_;
  if (!resetSent_) return false;
  return !redriver_ || parametersWritten_;
}

void Explainer::BuildSteps(Explanation& e) const {
  const std::size_t last = threw_ != kNone ? threw_ : count_ ? count_ - 1 : 0;
  for (std::size_t i = 0; count_ && i <= last; ++i) {
    if (e.Steps.empty() || e.Steps.back().Step != steps_[i]) e.Steps.push_back({steps_[i], i + 1, i + 1, 0, {}});
    e.Steps.back().Last = i + 1;
  }
  for (std::size_t s = 0; s < e.Steps.size(); ++s) {
    ExplainedStep& step = e.Steps[s];
    const std::uint64_t start = rec_.Steps[step.First - 1].Transfer.Microseconds;
    const std::uint64_t end = s + 1 < e.Steps.size() ? rec_.Steps[e.Steps[s + 1].First - 1].Transfer.Microseconds
                                                     : EndOf(step.Last - 1);
    step.Microseconds = end > start ? end - start : 0;
    step.Detail = StepDetail(step.Step);
  }
}

}  // namespace pd::explain
