#include "flashtool/controller/explain.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <string_view>

#include "flashtool/controller/flash_pages.h"
#include "flashtool/controller/primitives.h"
#include "flashtool/os/console.h"

namespace pd {
namespace {

using namespace flashreg;

constexpr std::size_t kNone = static_cast<std::size_t>(-1);
constexpr const char* kVerifyFound = "the verify found a difference";

bool IgnoreCaseEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool Is(const TranscriptTransfer& t, I2cTransferKind kind, std::initializer_list<std::uint8_t> out,
        std::size_t readCount = 0) {
  return t.Kind == kind && t.ReadCount == readCount && std::equal(t.Out.begin(), t.Out.end(), out.begin(), out.end());
}
bool IsCommand(const TranscriptTransfer& t, FlashCommand code) {
  return Is(t, I2cTransferKind::Write, {kFlashInterface, kCommand, static_cast<std::uint8_t>(code), kCommandGo});
}
bool WentThrough(const TranscriptTransfer& t) { return !t.Threw && t.Result.Status == I2cTransferStatus::FullTransfer; }
// The byte a one-byte read left: what it delivered, else `before` (0 for reads that start from 0).
std::uint8_t ByteRead(const TranscriptTransfer& t, std::uint8_t before = 0) { return t.In.empty() ? before : t.In[0]; }

std::string Hex(std::span<const std::uint8_t> bytes, std::size_t most = 8) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) text += Format(i ? " %02X" : "%02X", bytes[i]);
  if (bytes.size() > most) text += " ..";
  return text;
}

std::string Milliseconds(std::uint64_t us) { return Format("%llu.%03llu ms", static_cast<unsigned long long>(us / 1000), static_cast<unsigned long long>(us % 1000)); }

// The transfer as a person reads it: what was sent and what came back.
std::string Describe(const TranscriptTransfer& t) {
  std::string text;
  switch (t.Kind) {
    case I2cTransferKind::Write: text = "W " + Hex(t.Out); break;
    case I2cTransferKind::WriteRead: text = "WR " + Hex(t.Out) + " / " + std::to_string(t.ReadCount); break;
    case I2cTransferKind::Read: text = "R / " + std::to_string(t.ReadCount); break;
  }
  if (t.Out.size() > 8) text += Format(" (%zu bytes)", t.Out.size());
  if (t.Threw) return text + Format(" => the platform call failed: 0x%08X %s", static_cast<unsigned>(t.Code), t.Message.c_str());
  text += Format(" => %s, %u bytes moved", StatusName(t.Result.Status), static_cast<unsigned>(t.Result.BytesTransferred));
  if (!t.In.empty()) text += ", read " + Hex(t.In);
  return text;
}

// What the controller's flash held, as the update's transfers that went through left it.
enum class FlashState { Untouched, EraseBegun, Erased, HalfProgrammed, Unsigned, Signed };

struct ProgrammedPage {
  std::array<std::uint8_t, kFlashPageSize> Bytes{};
  bool Chunk[2] = {false, false};
};

enum class Operation { Update, Erase, ReadBack, Other };

Operation OperationOf(const Recording& recording) {
  if (!recording.Run) return Operation::Update;  // a bench's transcript: read as an update
  const std::vector<std::string>& args = recording.Run->CommandLine;
  const std::size_t n = args.empty() ? 0 : args.size() - 1;
  if (n == 4 && IgnoreCaseEquals(args[4], "W")) return Operation::Update;
  if (n == 3 && IgnoreCaseEquals(args[3], "C")) return Operation::Erase;
  if (n == 5 && IgnoreCaseEquals(args[5], "L")) return Operation::ReadBack;
  return Operation::Other;
}

class Explainer {
 public:
  explicit Explainer(const Recording& recording)
      : rec_(recording),
        operation_(OperationOf(recording)),
        count_(recording.Steps.size()),
        steps_(count_, RunStep::Other),
        blocks_(count_, -1) {}

  Explanation Run();

 private:
  void Walk();
  void Classify(std::size_t i, const TranscriptTransfer& t);
  RunStep GroupStep(std::size_t i);
  void PageRead(std::size_t i, const TranscriptTransfer& t);
  bool EndedNormally() const;
  const Recording::Print* ToolMessageFrom(std::size_t transfer) const;
  const Recording::Print* PrintStarting(std::string_view start, bool error) const;
  FlashState StateAt() const;
  std::string StateText() const;
  void BuildSteps(Explanation& e) const;
  std::string StepDetail(RunStep step) const;
  void Diagnose(Explanation& e);
  void Write(Explanation& e) const;

  bool IsPrefix(const TranscriptTransfer& t) const {
    return t.Out.size() >= 2 && t.Out[0] == profile_.DataPortPrefix[0] && t.Out[1] == profile_.DataPortPrefix[1];
  }
  int BlockOfPage(std::uint32_t page) const { return static_cast<int>(page / kPagesPerBlock); }
  I2cBusSpeed Speed() const {
    return rec_.Run && rec_.Run->SpeedKHz != 400 ? I2cBusSpeed::StandardMode : I2cBusSpeed::FastMode;
  }
  std::uint64_t EndOf(std::size_t i) const {
    const TranscriptTransfer t = rec_.Steps[i].Transfer;
    return t.Microseconds +
           TransferTimeNs(t.Kind, t.Out.size(), t.ReadCount, t.Result, Speed()) / 1000;
  }

  const Recording& rec_;
  Operation operation_;
  std::size_t count_;
  std::vector<RunStep> steps_;
  std::vector<int> blocks_;  // the flash block a transfer of programming or verifying works on
  RunStep current_ = RunStep::Other;

  // The identification.
  ChipProfile profile_;
  std::optional<ChipId> chip_;
  bool recognised_ = false;
  // Hand-over (before the TCPC exit, with ReDriverSet).
  bool redriver_ = false;
  std::vector<std::uint8_t> redriverBytes_;
  int handOverReads_ = 0;
  bool handedOver_ = false;
  std::size_t lastHandOverRead_ = kNone;
  bool tcpcExited_ = false;
  bool flashMode_ = false;
  // Write groups (write enable, status latch, status read): the first one not ready.
  std::size_t notReady_ = kNone;
  RunStep notReadyStep_ = RunStep::Other;
  int notReadyBlock_ = -1;
  bool inWrite_ = false;  // between a ready group's status read and its finish
  RunStep writeStep_ = RunStep::Other;
  // Erase.
  bool eraseSent_ = false, eraseStarted_ = false, eraseFinished_ = false, eraseNotReady_ = false;
  std::size_t eraseCommand_ = kNone, lastBusyPoll_ = kNone;
  int busyPolls_ = 0;
  std::uint8_t busy_ = 0;
  std::uint64_t eraseStartUs_ = 0, eraseEndUs_ = 0;
  // Programming.
  std::map<std::uint32_t, ProgrammedPage> programmed_;
  std::uint32_t programPage_ = 0;
  int chunk_ = 0;
  bool programCommand_ = false;
  std::uint32_t nextProgramPage_ = 0;
  std::uint32_t workPage_ = 0;  // the page being programmed, from its write group on
  int pagesWritten_ = 0;  // pages whose address, command and both chunks went through
  bool programmingFlawed_ = false;  // a page not ready, or a transfer of programming that did not go through
  bool programmingFlawedPage_ = false;  // a transfer of the page being programmed did not go through
  int lastPageWritten_ = 0;
  // Verifying or read-back.
  std::uint32_t readPage_ = 0;
  std::array<std::uint8_t, kFlashPageSize> readBuffer_{};
  int pagesRead_ = 0;
  std::map<int, bool> blocksCompared_;  // block -> differed
  struct Difference {
    std::uint32_t Address;
    std::optional<std::uint8_t> Expected;
    std::uint8_t Read;
    std::size_t Transfer;
  };
  std::optional<Difference> firstDifference_;
  std::map<std::uint32_t, std::pair<std::size_t, std::array<std::uint8_t, kFlashPageSize>>> pagesCompared_;
  // Signature.
  bool signatureTried_ = false, signatureReady_ = false, signatureDelivered_ = true, signatureWritten_ = false;
  std::size_t signatureAt_ = kNone;
  // Leaving flash mode, reset, restart.
  bool leftFlashMode_ = false, resetSent_ = false, resetDone_ = false;
  int readyReads_ = 0;
  bool firmwareReady_ = false, parametersWritten_ = false;
  std::size_t lastReadyRead_ = kNone;
  // Transfers that failed.
  std::size_t threw_ = kNone, firstBadStatus_ = kNone, silentFrom_ = kNone;
};

const char* kStepNames[] = {"hand-over",     "TCPC exit", "identification", "flash mode",         "erase",
                            "programming",   "verifying", "read-back",      "signature",          "leaving flash mode",
                            "reset",         "restart",   "other"};

}  // namespace

const char* RunStepName(RunStep step) { return kStepNames[static_cast<int>(step)]; }

const char* RunEndingName(RunEnding ending) {
  switch (ending) {
    case RunEnding::Pass: return "PASS";
    case RunEnding::Fail: return "FAIL";
    case RunEnding::Error: return "ERROR";
    case RunEnding::CutOff: return "CUT OFF";
    case RunEnding::Ran: return "ENDED";
  }
  return "ENDED";
}

namespace {

// The step of the write group (write enable, status latch, status read) starting at `i`, told by
// the transfer after it; a group the controller was not ready for goes with the step due.
RunStep Explainer::GroupStep(std::size_t i) {
  if (i + 3 < count_) {
    const TranscriptTransfer next = rec_.Steps[i + 3].Transfer;
    if (IsCommand(next, FlashCommand::ChipErase)) return RunStep::Erase;
    if (next.Kind == I2cTransferKind::Write && next.Out.size() >= 4 && next.Out[0] == kFlashInterface &&
        next.Out[1] == kAddress) {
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
  using K = I2cTransferKind;
  const bool through = WentThrough(t);
  // Plain registers and the fixed flash-interface transfers first.
  if (t.Kind == K::Write && ((t.Out.size() == 4 && t.Out[1] == reg::kTcpcExit && t.Out[2] == reg::kTcpcExitKey0 &&
                              t.Out[3] == reg::kTcpcExitKey1) ||
                             Is(t, K::Write, {reg::kTcpcExit, reg::kTcpcExitKey0, reg::kTcpcExitKey1}))) {
    current_ = RunStep::TcpcExit;
    tcpcExited_ = tcpcExited_ || through;
    return;
  }
  if (!tcpcExited_ && !flashMode_ && Is(t, K::WriteRead, {reg::kRedriver}, 6)) {
    current_ = RunStep::HandOver;
    redriver_ = true;
    redriverBytes_ = t.In;
    return;
  }
  if (current_ == RunStep::HandOver &&
      (Is(t, K::Write, {reg::kHandOver, reg::kHandOverRequest}) || Is(t, K::WriteRead, {reg::kHandOver}, 1))) {
    if (t.Kind == K::WriteRead) {
      ++handOverReads_;
      lastHandOverRead_ = i;
      handedOver_ = ByteRead(t) == 0;
    }
    return;
  }
  if (Is(t, K::WriteRead, {kFlashInterface, kChipId}, 4)) {
    current_ = RunStep::Identification;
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
  if (Is(t, K::Write, {kFlashInterface, kFlashMode, kFlashModeEnter0, kFlashModeEnter1})) {
    current_ = RunStep::FlashMode;
    flashMode_ = true;
    return;
  }
  if (Is(t, K::Write, {kFlashInterface, kFlashMode, kFlashModeLeave0, kFlashModeLeave1})) {
    current_ = RunStep::LeavingFlashMode;
    leftFlashMode_ = true;
    inWrite_ = false;
    return;
  }
  if (Is(t, K::WriteRead, {kFlashInterface, kResetControl}, 1) ||
      (t.Kind == K::Write && t.Out.size() == 3 && t.Out[0] == kFlashInterface && t.Out[1] == kResetControl)) {
    current_ = RunStep::Reset;
    return;
  }
  if (Is(t, K::Write, {kFlashInterface, kResetRelease, kResetReleaseGo})) {
    current_ = RunStep::Reset;
    resetSent_ = true;
    resetDone_ = resetDone_ || through;
    return;
  }
  if (resetSent_ && Is(t, K::WriteRead, {reg::kFirmwareReady}, 1)) {
    current_ = RunStep::Restart;
    ++readyReads_;
    lastReadyRead_ = i;
    firmwareReady_ = ByteRead(t) == reg::kFirmwareRunning;
    return;
  }
  if (resetSent_ && t.Kind == K::Write && t.Out.size() == 7 && t.Out[0] == reg::kRedriver) {
    current_ = RunStep::Restart;
    parametersWritten_ = true;
    return;
  }

  // Flash work.
  if (IsCommand(t, FlashCommand::WriteEnable)) {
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
  if (IsCommand(t, FlashCommand::ChipErase)) {
    current_ = RunStep::Erase;
    eraseSent_ = true;
    eraseStarted_ = eraseStarted_ || through;
    eraseCommand_ = i;
    eraseStartUs_ = t.Microseconds;
    return;
  }
  if (Is(t, K::WriteRead, {kFlashInterface, kBusy}, 1)) {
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
  if (IsCommand(t, FlashCommand::WriteDisable)) {
    inWrite_ = false;
    if (current_ == RunStep::Programming && programCommand_) {
      nextProgramPage_ = programPage_ + 1;
      programCommand_ = false;
    }
    return;
  }
  if (t.Kind == K::Write && t.Out.size() >= 4 && t.Out[0] == kFlashInterface && t.Out[1] == kAddress) {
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
  if (IsCommand(t, FlashCommand::PageProgram)) {
    if (current_ == RunStep::Programming) {
      programCommand_ = true;
      programmingFlawedPage_ = programmingFlawedPage_ || !through;
    }
    return;
  }
  if (IsCommand(t, FlashCommand::PageRead)) return;
  if (t.Kind == K::WriteRead && t.ReadCount == kFlashPageSize && IsPrefix(t)) {
    if (current_ != RunStep::Erase) PageRead(i, t);
    return;
  }
  if (t.Kind == K::Write && IsPrefix(t) && t.Out.size() > 2) {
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
    if (t.Threw) {
      threw_ = i;
      break;
    }
    if (!WentThrough(t) && firstBadStatus_ == kNone) firstBadStatus_ = i;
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
  static constexpr std::string_view kMarks[] = {"Verify fail", "Erase Fail", "Error: ", "Chip ID not supported",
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

FlashState Explainer::StateAt() const {
  if (signatureWritten_) return FlashState::Signed;
  if (pagesRead_ > 0 && pagesWritten_ > 0 && !programmingFlawed_) return FlashState::Unsigned;
  if (pagesWritten_ > 0) return FlashState::HalfProgrammed;
  if (eraseFinished_) return FlashState::Erased;
  if (eraseStarted_) return FlashState::EraseBegun;
  return FlashState::Untouched;
}

std::string Explainer::StateText() const {
  switch (StateAt()) {
    case FlashState::Untouched:
      return std::string("its flash untouched") +
             (tcpcExited_ ? ", out of TCPC mode until it is reset or powered off" : "");
    case FlashState::EraseBegun:
      return "erased or partly erased (the erase was begun), no firmware: it starts its loader and can be updated again";
    case FlashState::Erased: return "erased, no firmware: it starts its loader and can be updated again";
    case FlashState::HalfProgrammed:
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

std::string Explainer::StepDetail(RunStep step) const {
  switch (step) {
    case RunStep::HandOver:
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
      if (eraseNotReady_ && !eraseSent_) return "the controller was not ready: no erase sent";
      if (eraseFinished_) return Format("%d busy polls; the erase took %s", busyPolls_, Milliseconds(eraseEndUs_ - eraseStartUs_).c_str());
      return Format("%d busy polls, still busy after %s", busyPolls_,
                    Milliseconds(lastBusyPoll_ == kNone ? 0 : EndOf(lastBusyPoll_) - eraseStartUs_).c_str());
    case RunStep::Programming:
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

void Explainer::Diagnose(Explanation& e) {
  const bool ended = EndedNormally();
  const std::string erroredText = [&] {
    const Recording::Print* error = PrintStarting("Error: ", true);
    if (!error) return std::string();
    std::string text = error->Console.Text;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }();
  auto wrong = [&](std::size_t i) {
    e.WrongTransfer = i + 1;
    e.WrongStep = steps_[i];
    e.WrongBlock = blocks_[i];
  };
  std::string why;
  if (rec_.FailedOpening) {
    e.Ending = RunEnding::Error;
    why = rec_.FailedOpening->Threw
              ? Format("the run could not open its device: 0x%08X %s", static_cast<unsigned>(rec_.FailedOpening->Code),
                       rec_.FailedOpening->Message.c_str())
              : std::string("the run could not open its device: the address is in use by another program");
  } else if (threw_ != kNone) {
    e.Ending = RunEnding::Error;
    wrong(threw_);
    const TranscriptTransfer t = rec_.Steps[threw_].Transfer;
    why = Format("transfer %zu (%s) failed: 0x%08X %s", threw_ + 1, RunStepName(steps_[threw_]), static_cast<unsigned>(t.Code),
                 t.Message.c_str());
  } else if (!erroredText.empty()) {
    e.Ending = RunEnding::Error;
    if (count_) wrong(count_ - 1);
    why = "the tool ended with \"" + erroredText + "\"";
  } else if (operation_ != Operation::Update) {
    const bool eraseFailed = operation_ == Operation::Erase && (eraseNotReady_ || (eraseSent_ && !eraseFinished_));
    e.Ending = eraseFailed ? RunEnding::Fail : RunEnding::Ran;
    if (eraseFailed) {
      wrong(eraseNotReady_ ? notReady_ : lastBusyPoll_);
      why = eraseNotReady_ ? "the controller was not ready for the erase" : "the erase never finished";
    } else {
      why = Format("the run ran to its end (%zu transfers)", count_);
    }
  } else if (!ended) {
    e.Ending = RunEnding::CutOff;
    if (count_) wrong(count_ - 1);
    why = count_ ? Format("the recording stops in %s at transfer %zu, with no end: the controller was left %s",
                          RunStepName(steps_[count_ - 1]), count_, StateText().c_str())
                 : "the recording stops after its run line: the run sent nothing";
  } else if (!flashMode_) {
    e.Ending = RunEnding::Fail;
    if (count_) wrong(silentFrom_ != kNone ? silentFrom_ : count_ - 1);
    const Recording::Print* refusal = ToolMessageFrom(count_ ? count_ - 1 : 0);
    why = "the tool refused the chip" +
          (refusal ? ": \"" + std::string(refusal->Console.Text.substr(0, refusal->Console.Text.find('\n'))) + "\""
                   : chip_ ? " with id " + Hex(*chip_) : std::string()) +
          (silentFrom_ != kNone ? Format("; from transfer %zu (%s) on, the controller acknowledged nothing", silentFrom_ + 1,
                                         RunStepName(steps_[silentFrom_]))
                                : std::string());
  } else {
    e.Ending = signatureWritten_ ? RunEnding::Pass : RunEnding::Fail;
    if (silentFrom_ != kNone && count_ - silentFrom_ >= 2) {
      wrong(silentFrom_);
      why = Format("from transfer %zu (%s) on, the controller acknowledged nothing: it lost its power or left the bus",
                   silentFrom_ + 1, RunStepName(steps_[silentFrom_]));
    } else if (eraseNotReady_) {
      wrong(notReady_);
      why = Format("the controller was not ready for the erase (status read at transfer %zu)", notReady_ + 1);
    } else if (eraseSent_ && !eraseFinished_) {
      wrong(lastBusyPoll_);
      why = "the erase never finished: " + StepDetail(RunStep::Erase);
    } else if (firstBadStatus_ != kNone && e.Ending == RunEnding::Fail) {
      wrong(firstBadStatus_);
      const TranscriptTransfer t = rec_.Steps[firstBadStatus_].Transfer;
      why = Format("transfer %zu (%s) did not go through: %s", firstBadStatus_ + 1, RunStepName(steps_[firstBadStatus_]),
                   StatusName(t.Result.Status));
    } else if (notReady_ != kNone && e.Ending == RunEnding::Fail) {
      wrong(notReady_);
      why = Format("the controller was not ready to program block %d (status read at transfer %zu)", notReadyBlock_,
                   notReady_ + 1);
    } else if (firstDifference_ && e.Ending == RunEnding::Fail) {
      wrong(firstDifference_->Transfer);
      why = kVerifyFound;
    } else if (e.Ending == RunEnding::Fail && signatureTried_) {
      wrong(signatureAt_);
      why = "the signature was not written: " + StepDetail(RunStep::Signature);
    } else if (e.Ending == RunEnding::Fail) {
      why = "the image was not verified";
    }
    // The first differing byte of a failed verify: the tool's own message names it, else the
    // written and read bytes show it.
    if (e.Ending == RunEnding::Fail && pagesRead_ > 0) {
      std::optional<Difference> first = firstDifference_;
      if (const Recording::Print* said = PrintStarting("Verify fail at ", false)) {
        int block = 0, byte = 0, address = 0;
        if (std::sscanf(said->Console.Text.c_str(), "Verify fail at %d K %d Byte,Bin address %d", &block, &byte, &address) == 3 &&
            address >= 0) {
          const auto page = static_cast<std::uint32_t>(address) / 256u;
          const std::size_t j = static_cast<std::uint32_t>(address) % 256u;
          const auto read = pagesCompared_.find(page);
          const auto programmed = programmed_.find(page);
          if (read != pagesCompared_.end()) {
            std::optional<std::uint8_t> expected;
            if (programmed != programmed_.end() && programmed->second.Chunk[j / kFlashChunkSize]) expected = programmed->second.Bytes[j];
            first = Difference{static_cast<std::uint32_t>(address), expected, read->second.second[j], read->second.first};
          }
        }
      }
      if (first) {
        e.DifferingAddress = first->Address;
        const bool verifyAlone = !e.WrongTransfer || why == kVerifyFound;
        if (verifyAlone) wrong(first->Transfer);
        why = (verifyAlone ? std::string() : why + "; ") + Format("the verify found flash address 0x%06X (block %u, byte %u) reading %02X",
                      static_cast<unsigned>(first->Address), static_cast<unsigned>(first->Address / kFlashBlockSize),
                      static_cast<unsigned>(first->Address % kFlashBlockSize), first->Read) +
               (rec_.Steps[first->Transfer].Transfer.In.size() <= first->Address % kFlashPageSize
                    ? std::string(" (the read delivered no byte there)")
                    : std::string()) +
               (first->Expected ? Format(" where the image has %02X", *first->Expected)
                                : std::string(" (the page was never programmed in this run)"));
      }
    }
    if (e.Ending == RunEnding::Pass) {
      if (!resetDone_) {
        why = "the image was written, verified and signed; but the reset did not go through" +
              (e.WrongTransfer ? Format(" (the controller acknowledged nothing from transfer %zu on)", *e.WrongTransfer)
                               : std::string());
      } else if (redriver_ && !firmwareReady_ && lastReadyRead_ != kNone) {
        wrong(lastReadyRead_);
        why = Format("the image was written, verified and signed, and the controller reset; but the firmware did not "
                     "report ready after the reset (register 1A, %d reads)",
                     readyReads_);
      } else if (redriver_ && !handedOver_ && lastHandOverRead_ != kNone) {
        wrong(lastHandOverRead_);
        why = Format("the image was written, verified and signed, and the controller reset; the redriver was not handed "
                     "over before the update (%d reads of 1E)",
                     handOverReads_);
      } else {
        e.WrongTransfer.reset();
        e.WrongStep = RunStep::Other;
        e.WrongBlock = -1;
        why = "the image was written, verified and signed, and the controller reset";
      }
    }
  }
  e.Verdict = std::string("verdict: ") + RunEndingName(e.Ending) + " - " + why;
}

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
  if (rec_.FailedOpening) {
    out += std::string("went wrong at the run's opening of its device: ") +
           (rec_.FailedOpening->Threw ? "the platform call failed" : "no device: another program holds the address") + "\n";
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
        std::string said = p.Console.Text;
        while (!said.empty() && said.back() == '\n') said.pop_back();
        out += "; the tool printed \"" + said + "\"";
      }
    }
    out += "\n";
  }
  if (e.WrongTransfer) {
    const Recording::Step step = rec_.Steps[*e.WrongTransfer - 1];
    out += Format("went wrong at transfer %zu (line %d): %s\n", *e.WrongTransfer, step.Line, Describe(step.Transfer).c_str());
    out += std::string("  step: ") + RunStepName(e.WrongStep) + (e.WrongBlock >= 0 ? Format(", block %d", e.WrongBlock) : "") + "\n";
    if (const Recording::Print* said = ToolMessageFrom(*e.WrongTransfer - 1)) {
      std::string text = said->Console.Text;
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (text.size() > 200) text = text.substr(0, 200) + "..";
      out += "  the tool printed there: \"" + text + "\"\n";
    } else if (!rec_.Prints.empty()) {
      out += "  the tool printed nothing about it\n";
    }
  }
  if (e.DifferingAddress) out += Format("first differing flash address: 0x%06X\n", static_cast<unsigned>(*e.DifferingAddress));
  if (operation_ == Operation::Update && !rec_.FailedOpening) out += "controller left: " + StateText() + "\n";

  std::string next;
  switch (e.Ending) {
    case RunEnding::Pass:
      next = !resetDone_ || (redriver_ && !firmwareReady_ && lastReadyRead_ != kNone)
                 ? "power the PC off and on (a full power cycle restarts the controller), then run the package again; "
                   "if it persists, the controller needs service"
                 : "nothing; the launcher confirms that the controller runs the new firmware";
      break;
    case RunEnding::Fail:
      if (!flashMode_ && operation_ == Operation::Update) {
        next = "this package does not fit this controller: send the log and the recording to support";
      } else if (silentFrom_ != kNone && count_ - silentFrom_ >= 2) {
        next = "power the PC off and on, then run the package again; if the controller stops answering again, send the "
               "log and the recording to support";
      } else if (eraseNotReady_ || (eraseSent_ && !eraseFinished_)) {
        next = "run the package again; if the erase fails again, send the log and the recording to support";
      } else {
        next = "run the package again; a second FAIL on the same PC points to the flash (send the log and the recording "
               "to support)";
      }
      break;
    case RunEnding::Error:
      next = rec_.FailedOpening && !rec_.FailedOpening->Threw
                 ? "close the other program that holds the address, then run the package again"
                 : "check the platform's I2C driver, then run the package again; if the error repeats, send the log and "
                   "the recording to support";
      break;
    case RunEnding::CutOff:
      next = "run the package again once the PC is powered and nothing stops the update; the controller can be updated "
             "again from where it was left";
      break;
    case RunEnding::Ran: next = "nothing"; break;
  }
  out += "next: " + next + "\n";
}

Explanation Explainer::Run() {
  Explanation e;
  Walk();
  BuildSteps(e);
  Diagnose(e);
  Write(e);
  return e;
}

}  // namespace

Explanation ExplainRecording(const Recording& recording) { return Explainer(recording).Run(); }

}  // namespace pd
