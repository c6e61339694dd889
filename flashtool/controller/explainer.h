// The explanation of a recording, inside: the walk over its transfers (explain_walk.cpp), the
// diagnosis as an ordered table of rules (explain_rules.cpp) and the text (explain.cpp). Only
// these three include it.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <map>
#include <string_view>

#include "flashtool/controller/explain.h"
#include "flashtool/controller/flash_pages.h"
#include "flashtool/controller/frames.h"
#include "flashtool/controller/primitives.h"
#include "flashtool/os/console.h"

namespace pd::explain {

using namespace flashreg;

inline constexpr std::size_t kNone = static_cast<std::size_t>(-1);
inline constexpr const char* kVerifyFound = "the verify found a difference";

inline bool IgnoreCaseEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

inline bool WentThrough(const TranscriptTransfer& t) { return !t.Threw && t.Result.Status == I2cTransferStatus::FullTransfer; }
// The byte a one-byte read left: what it delivered, else `before` (0 for reads that start from 0).
inline std::uint8_t ByteRead(const TranscriptTransfer& t, std::uint8_t before = 0) { return t.In.empty() ? before : t.In[0]; }

inline std::string Hex(std::span<const std::uint8_t> bytes, std::size_t most = 8) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) text += Format(i ? " %02X" : "%02X", bytes[i]);
  if (bytes.size() > most) text += " ..";
  return text;
}

inline std::string Milliseconds(std::uint64_t us) { return Format("%llu.%03llu ms", static_cast<unsigned long long>(us / 1000), static_cast<unsigned long long>(us % 1000)); }

// The transfer as a person reads it: what was sent and what came back.
inline std::string Describe(const TranscriptTransfer& t) {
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
enum class FlashState { Untouched, EraseBegun, Erased, HalfProgrammed, Unsigned, Signed, ProgrammedUnerased };

struct ProgrammedPage {
  std::array<std::uint8_t, kFlashPageSize> Bytes{};
  bool Chunk[2] = {false, false};
};

enum class Operation { Update, Erase, ReadBack, Other };

inline Operation OperationOf(const Recording& recording) {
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
  Explainer(const Recording& recording, const std::optional<contract::ConfirmationFinding>& finding)
      : rec_(recording),
        operation_(OperationOf(recording)),
        count_(recording.Steps.size()),
        steps_(count_, RunStep::Other),
        blocks_(count_, -1) {
    finding_ = finding;
  }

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

  // The diagnosis is the first rule of kRules that applies.
  struct Finding {
    RunEnding Ending = RunEnding::Fail;
    std::string Why;
    contract::Advice Advice = contract::Advice::VerifyFailed;
    std::size_t Wrong = kNone;  // the transfer the explanation points at
  };
  using Rule = bool (Explainer::*)(Finding&) const;
  bool OpeningFailed(Finding& f) const;
  bool ToolRefused(Finding& f) const;
  bool PlatformCallFailed(Finding& f) const;
  bool ToolError(Finding& f) const;
  bool CutOff(Finding& f) const;
  bool NeverAnswered(Finding& f) const;
  bool ChipNotIdentified(Finding& f) const;
  bool StoppedAnswering(Finding& f) const;
  bool FailedBeforeProgramming(Finding& f) const;
  bool EraseFailed(Finding& f) const;
  bool Passed(Finding& f) const;
  bool UpdateFailed(Finding& f) const;
  bool OtherOperation(Finding& f) const;
  // "transfer 8 (erase) did not go through: SlaveAddressNotAcknowledged", or the platform's failure.
  std::string Failed(std::size_t i) const;
  bool Silent() const { return silentFrom_ != kNone && count_ - silentFrom_ >= 2; }
  std::string ErrorText() const;
  void VerifyDifference(Finding& f, Explanation& e) const;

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
  std::size_t threw_ = kNone, firstBad_ = kNone, silentFrom_ = kNone;
  std::size_t idRead_ = kNone;  // the identification's read
  std::optional<contract::ConfirmationFinding> finding_;
};

}  // namespace pd::explain
