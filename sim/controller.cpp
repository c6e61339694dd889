/*
 * Models a PD controller as a state machine fed by bus bytes and bus time. Write decodes a
 * transfer, changes flash or mode state and records in source_ what was selected; Read answers
 * from that selection, so the two halves of a transfer meet only through members. Nothing runs in
 * the background: erases, page loads and restarts are stored as deadlines in nanoseconds and
 * compared with the time each call passes in. Reaching the flash takes a fixed order: TCPC exit,
 * flash mode, address, write enable, then erase or program. Reset and Boot drop that progress and
 * decide from the flash whether firmware runs.
 */
#include "sim/controller.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace pd::sim {
namespace {

// Plain registers of the running firmware.
constexpr std::uint8_t kRegVersion = 0xB6;
constexpr std::uint8_t kRegRedriver = 0xA0;
constexpr std::uint8_t kRegHandover = 0x1E;
constexpr std::uint8_t kRegReady = 0x1A;
constexpr std::uint8_t kRegTcpcExit = 0xFE;
// The flash-mode entry key in WriteFlashInterface is the same two bytes in the opposite order, A5
// 5A.
constexpr std::uint8_t kTcpcExitKey[2] = {0x5A, 0xA5};
constexpr std::uint8_t kReadyValue = 0x5A;

// Flash-interface registers (second byte after FF).
constexpr std::uint8_t kFlashInterface = 0xFF;
constexpr std::uint8_t kRegChipId = 0xC0;
constexpr std::uint8_t kRegFlashMode = 0xF8;
constexpr std::uint8_t kRegAddress = 0xFA;
constexpr std::uint8_t kRegCommand = 0xFE;
constexpr std::uint8_t kRegBusy = 0xFF;
constexpr std::uint8_t kRegResetControl = 0xD3;
constexpr std::uint8_t kRegResetTrigger = 0xD1;
constexpr std::uint8_t kResetArmBit = 0x10;
constexpr std::uint8_t kBusyBit = 0x10;
// Must close a flash command; WriteFlashInterface drops a command that lacks it.
constexpr std::uint8_t kCommandTrailer = 0x01;

// Flash command codes.
constexpr std::uint8_t kCmdWriteEnable = 0x04;
constexpr std::uint8_t kCmdWriteDisable = 0x05;
constexpr std::uint8_t kCmdStatusLatch = 0x09;
constexpr std::uint8_t kCmdChipErase = 0x07;
constexpr std::uint8_t kCmdPageRead = 0x13;
constexpr std::uint8_t kCmdPageProgram = 0x16;

// Status byte latched by command 09.
constexpr std::uint8_t kStatusReady = 0x80;      // write enabled and idle: ready for a write
constexpr std::uint8_t kStatusWriteEnable = 0x02;
constexpr std::uint8_t kStatusBusy = 0x01;

constexpr std::uint32_t kPageSize = 256;
constexpr std::uint32_t kSignatureAt = 0x40;
constexpr std::uint32_t kSignatureSize = 16;
constexpr std::uint32_t kVersionAt = 0x4A;
constexpr std::uint64_t kPageReadNs = 500'000;  // page data valid this long after command 13
// As a deadline this keeps a comparison with the current time from succeeding, so a state lasts
// until Reset replaces the value.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// N counts from 1: with N = 3, At matches transfer 3 alone, while From matches 3, 4 and onwards.
bool Fault::Applies(std::uint32_t n) const {
  switch (When) {
    case FaultWhen::At: return n == N;
    case FaultWhen::From: return n >= N;
    case FaultWhen::Always: return true;
  }
  return false;
}

// Prefix and address form are chosen by separate tests, so one does not imply the other. The
// default id 6D 27 00 00 gives prefix FF F7 with a two-byte address; 6D 27 05 00 gives prefix 00
// 00 and the three-byte form with shift 1.
ChipForm FormOfChip(const std::array<std::uint8_t, 4>& id) {
  ChipForm form;
  const bool family4x = id[1] >= 0x41 && id[1] <= 0x44;
  if (id[0] == 0x3C) {
    form.Prefix = {0xFF, 0xF7};
  } else if (id[0] == 0x6D && id[1] == 0x27) {
    form.Prefix = id[2] == 0x00 ? std::array<std::uint8_t, 2>{0xFF, 0xF7} : std::array<std::uint8_t, 2>{0x00, 0x00};
  } else if (id[0] == 0x6D && family4x) {
    form.Prefix = {0xFF, 0xF7};
  } else {
    form.Prefix = {0x00, 0x00};
  }
  if (id[0] == 0x3C || family4x) {
    form.ThreeByte = true;
  } else if ((id[2] & 0x7F) < 5) {
    form.ThreeByte = false;
  } else {
    form.ThreeByte = true;
    form.PageHighShift = 1;
  }
  return form;
}

PdController::PdController(DeviceConfig config) : config_(std::move(config)) {
  // Boot reads 0x40..0x4F and page operations work on whole 256-byte pages without bounds checks,
  // so both rely on this rule.
  if (config_.FlashSize == 0 || config_.FlashSize % kPageSize != 0) {
    throw std::invalid_argument("flash size must be a positive multiple of 256 bytes");
  }
  if (config_.Image.size() > config_.FlashSize) throw std::invalid_argument("image is larger than the flash");
  const ChipForm form = FormOfChip(config_.ChipId);
  prefix_ = form.Prefix;
  threeByteForm_ = form.ThreeByte;
  pageHighShift_ = form.PageHighShift;
  // Sorted out once, because these two kinds are looked up on flash changes and status reads; the
  // other device faults are queried through HasFault.
  for (const Fault& f : config_.Faults) {
    if (f.Kind == FaultKind::StuckBits) stuck_.push_back(f);
    if (f.Kind == FaultKind::NotReady) notReadyAt_.push_back(f.N);
  }
  flash_.assign(config_.FlashSize, 0xFF);
  std::copy(config_.Image.begin(), config_.Image.end(), flash_.begin());
  // Must come before PowerOn, since Boot takes the signature and version from the flash as the
  // stuck bits leave it.
  ApplyStuckBits();
  PowerOn(0);
  readyAtNs_ = 0;  // at the start of a run the firmware is already up
}

bool PdController::HasFault(FaultKind kind) const {
  return std::any_of(config_.Faults.begin(), config_.Faults.end(), [kind](const Fault& f) { return f.Kind == kind; });
}

// Has to run again after each change to the flash contents. A mask of 0x81 turns an erased FF into
// 7E; an address beyond the flash is ignored.
void PdController::ApplyStuckBits() {
  for (const Fault& f : stuck_) {
    if (f.Address < flash_.size()) flash_[f.Address] &= static_cast<std::uint8_t>(~f.Mask);
  }
}

// NoRestart affects this answer alone: the version, redriver and hand-over registers are still
// served once the restart time has passed.
bool PdController::FirmwareReady(std::uint64_t nowNs) const {
  return FirmwareServes(nowNs) && !HasFault(FaultKind::NoRestart);
}

void PdController::PowerOn(std::uint64_t nowNs) {
  powered_ = true;
  // Reset counts itself and zeroes the redriver parameters, so the two assignments after it must
  // stay after it.
  Reset(nowNs);
  resets_ = 0;
  redriver_ = config_.Redriver;
}

// Also ends a running erase, even one held by EraseStuck, and clears the arm bit, so another reset
// has to be armed anew. The address, the page buffers and the erase count survive.
void PdController::Reset(std::uint64_t nowNs) {
  ++resets_;
  tcpcExited_ = false;
  flashMode_ = false;
  source_ = Source::None;
  dataSource_ = DataSource::None;
  writeEnabled_ = false;
  programming_ = false;
  lastCommand_ = 0;
  busyUntilNs_ = 0;
  resetControl_ = 0;
  handoverLeft_ = 0;
  handoverRequested_ = false;
  redriver_ = {};  // the firmware's own defaults until someone writes them
  Boot(nowNs);
}

void PdController::Boot(std::uint64_t nowNs) {
  const auto sig = flash_.begin() + kSignatureAt;
  // The version bytes at 0x4A lie inside this 16-byte field, so a version other than FF FF is
  // enough to boot.
  firmware_ = std::any_of(sig, sig + kSignatureSize, [](std::uint8_t b) { return b != 0xFF; });
  if (firmware_) {
    // A stale version: a firmware that reported one before goes on reporting it, whatever its
    // flash holds now.
    const bool reportedBefore = bootedVersion_ != std::array<std::uint8_t, 2>{0, 0};
    if (!HasFault(FaultKind::StaleVersion) || !reportedBefore)
      bootedVersion_ = {flash_[kVersionAt], flash_[kVersionAt + 1]};
    // With the default 300 ms, a reset at time t serves firmware registers from t + 300,000,000
    // ns.
    readyAtNs_ = nowNs + std::uint64_t{config_.RestartMs} * 1'000'000;
  } else {
    // The zeros also mean "nothing reported before", so under StaleVersion a firmware booted after
    // a stay in the loader reports its own version.
    bootedVersion_ = {0, 0};
    readyAtNs_ = kNever;
  }
}

void PdController::Write(std::span<const std::uint8_t> out, std::uint64_t nowNs) {
  if (!powered_) return;
  if (out.size() < 2) {
    // A lone byte selects a plain register for a following read.
    if (out.size() == 1 && out[0] != kFlashInterface) WritePlain(out, nowNs);
    else source_ = Source::None;
    return;
  }
  // Tested before the flash interface because the prefix FF F7 also starts with FF and would
  // otherwise be taken as register F7.
  if (out[0] == prefix_[0] && out[1] == prefix_[1]) {
    // Data port: page program data, or the selection of the status byte / page data.
    source_ = Source::DataPort;
    // The bytes are dropped when no page program is open, but the data port stays selected for the
    // next read.
    if (flashMode_ && programming_ && !Busy(nowNs) && out.size() > 2) ProgramData(out.subspan(2));
    return;
  }
  if (out[0] == kFlashInterface) WriteFlashInterface(out, nowNs);
  else WritePlain(out, nowNs);
}

void PdController::WritePlain(std::span<const std::uint8_t> out, std::uint64_t nowNs) {
  const std::uint8_t reg = out[0];
  source_ = Source::None;
  if (reg == kRegTcpcExit) {
    if (out.size() >= 3 && out[1] == kTcpcExitKey[0] && out[2] == kTcpcExitKey[1]) tcpcExited_ = true;
    return;
  }
  // Gates the stored values only. The register is selected even while the firmware is starting,
  // and Read checks again at its own time.
  const bool serves = FirmwareServes(nowNs);
  switch (reg) {
    case kRegVersion: source_ = Source::Version; break;
    case kRegReady: source_ = Source::Ready; break;
    case kRegRedriver:
      source_ = Source::Redriver;
      if (serves) {
        // out[0] is the register, so values start at index 1. A short write changes just the
        // leading parameters, and bytes past the sixth are ignored.
        for (std::size_t i = 1; i < out.size() && i <= redriver_.size(); ++i) redriver_[i - 1] = out[i];
      }
      break;
    case kRegHandover:
      source_ = Source::Handover;
      if (serves && out.size() >= 2 && out[1] == 0x01) {
        handoverRequested_ = true;
        // A repeated request starts the count of pending reads over.
        handoverLeft_ = config_.HandoverPolls;
      }
      break;
    default: break;
  }
}

void PdController::WriteFlashInterface(std::span<const std::uint8_t> out, std::uint64_t nowNs) {
  const std::uint8_t reg = out[1];
  source_ = Source::None;
  switch (reg) {
    case kRegChipId: source_ = Source::ChipId; return;
    case kRegResetControl:
      source_ = Source::ResetControl;
      if (out.size() >= 3) resetControl_ = out[2];
      return;
    case kRegResetTrigger:
      // Two steps are needed: FF D3 10 arms bit 4, then FF D1 01 fires. Flash mode is not
      // required.
      if (out.size() >= 3 && out[2] == 0x01 && (resetControl_ & kResetArmBit)) Reset(nowNs);
      return;
    case kRegFlashMode:
      if (out.size() < 4) return;
      if (out[2] == 0xA5 && out[3] == 0x5A && tcpcExited_) {
        flashMode_ = true;
      } else if (out[2] == 0x00 && out[3] == 0x00) {
        // Leaving flash mode drops the write enable and an open page program, but an erase under
        // way keeps its deadline.
        flashMode_ = false;
        writeEnabled_ = false;
        programming_ = false;
      }
      return;
    case kRegBusy: source_ = Source::Busy; return;
    default: break;
  }
  if (!flashMode_) return;
  if (reg == kRegAddress) {
    std::uint32_t page;
    if (threeByteForm_) {
      if (out.size() < 5) return;
      // With shift 1, FF FA 10 02 06 gives page 0x02 | (3 << 8) = 0x302 and byte address 0x30210,
      // which wraps to 0x0210 in a 64 KiB flash.
      page = out[3] | (std::uint32_t{static_cast<std::uint8_t>(out[4] >> pageHighShift_)} << 8);
    } else {
      if (out.size() < 4) return;
      page = out[3];
    }
    // The modulo keeps address_ inside the flash, which the page copies and programming depend on.
    address_ = (page * kPageSize + out[2]) % config_.FlashSize;
  } else if (reg == kRegCommand) {
    if (out.size() >= 4 && out[3] == kCommandTrailer) Command(out[2], nowNs);
  }
}

void PdController::Command(std::uint8_t code, std::uint64_t nowNs) {
  const bool busy = Busy(nowNs);
  // A command dropped here does not become lastCommand_ either; the status latch stays usable so
  // that a caller can poll an erase.
  if (busy && code != kCmdStatusLatch) return;
  if (programming_) {
    // A page program ends with the next command; the write enable is spent.
    programming_ = false;
    writeEnabled_ = false;
  }
  switch (code) {
    case kCmdWriteEnable: writeEnabled_ = true; break;
    case kCmdWriteDisable: writeEnabled_ = false; break;
    case kCmdStatusLatch:
      // An idle chip gives 0x82 when write enabled and 0x00 when not; during an erase it gives
      // 0x01, since the erase has already spent the write enable. The value is a snapshot, so
      // polling needs a new command 09 each time.
      status_ = static_cast<std::uint8_t>((writeEnabled_ && !busy ? kStatusReady : 0) |
                                          (writeEnabled_ ? kStatusWriteEnable : 0) | (busy ? kStatusBusy : 0));
      // True only when 09 directly follows 04; a second 09 in a row clears it, which keeps later
      // polls out of the NotReady count.
      statusAfterWriteEnable_ = lastCommand_ == kCmdWriteEnable;
      dataSource_ = DataSource::Status;
      break;
    case kCmdChipErase:
      if (!writeEnabled_) break;
      // The contents change at once; the erase time shows only through the busy deadline.
      std::fill(flash_.begin(), flash_.end(), 0xFF);
      ApplyStuckBits();
      ++chipErases_;
      writeEnabled_ = false;
      busyUntilNs_ = HasFault(FaultKind::EraseStuck) ? kNever : nowNs + std::uint64_t{config_.EraseMs} * 1'000'000;
      break;
    case kCmdPageRead: {
      const std::uint32_t base = address_ - address_ % kPageSize;
      // The page is captured when the command arrives, and Read publishes it once the load time is
      // over. Address 0x1234 copies from 0x1200 and sets the read offset to 0x34.
      std::copy_n(flash_.begin() + base, kPageSize, pageLoading_.begin());
      pageValidAtNs_ = nowNs + kPageReadNs;
      pageReadOffset_ = static_cast<std::uint8_t>(address_ % kPageSize);
      dataSource_ = DataSource::PageBuffer;
      break;
    }
    case kCmdPageProgram:
      if (!writeEnabled_) break;
      programming_ = true;
      programPage_ = address_ - address_ % kPageSize;
      programOffset_ = static_cast<std::uint8_t>(address_ % kPageSize);
      break;
    default: break;
  }
  lastCommand_ = code;
}

// The offset carries over between transfers, so a page may arrive in several chunks. Being 8 bits
// wide, it sends four bytes starting at offset 0xFE to FE, FF, 00 and 01 of the same page. Writing
// A5 over 5A leaves 00.
void PdController::ProgramData(std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    flash_[programPage_ + programOffset_] &= b;  // NOR: a program only clears bits
    ++programOffset_;                            // wraps within the page
  }
  if (!stuck_.empty()) ApplyStuckBits();
}

void PdController::Read(std::span<std::uint8_t> in, std::uint64_t nowNs) {
  // An unpowered device leaves the caller's buffer untouched; otherwise it is zeroed first, so
  // unanswered bytes read as 00.
  if (!powered_ || in.empty()) return;
  std::fill(in.begin(), in.end(), 0x00);
  const bool serves = FirmwareServes(nowNs);
  switch (source_) {
    case Source::None: break;
    case Source::ChipId: std::copy_n(config_.ChipId.begin(), std::min(in.size(), config_.ChipId.size()), in.begin()); break;
    case Source::ResetControl: in[0] = resetControl_; break;
    case Source::Busy:
      if (flashMode_ && Busy(nowNs)) in[0] = kBusyBit;
      break;
    case Source::Version:
      if (serves) std::copy_n(bootedVersion_.begin(), std::min(in.size(), bootedVersion_.size()), in.begin());
      break;
    case Source::Redriver:
      if (serves) std::copy_n(redriver_.begin(), std::min(in.size(), redriver_.size()), in.begin());
      break;
    case Source::Handover:
      // With HandoverPolls at 2, reads after a request give 01, 01, then 00. Each read uses up one
      // poll.
      if (serves && handoverRequested_) {
        if (HasFault(FaultKind::NoHandover)) {
          in[0] = 0x01;
        } else if (handoverLeft_ > 0) {
          in[0] = 0x01;
          --handoverLeft_;
        }
      }
      break;
    case Source::Ready:
      if (FirmwareReady(nowNs)) in[0] = kReadyValue;
      break;
    case Source::DataPort:
      if (!flashMode_) break;
      if (dataSource_ == DataSource::Status) {
        std::uint8_t value = status_;
        // Counts reads, not latches: reading twice after one 09 advances the NotReady number by
        // two.
        if (statusAfterWriteEnable_) {
          ++writeEnableStatusReads_;
          if (std::find(notReadyAt_.begin(), notReadyAt_.end(), writeEnableStatusReads_) != notReadyAt_.end()) value = 0x00;
        }
        std::fill(in.begin(), in.end(), value);
      } else if (dataSource_ == DataSource::PageBuffer) {
        // Before the page has loaded the buffer still holds what it held before.
        if (nowNs >= pageValidAtNs_) pageBuffer_ = pageLoading_;
        // The offset is not advanced, so a repeated read starts at the same byte; a read past the
        // page end wraps to its beginning.
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = pageBuffer_[(pageReadOffset_ + i) % kPageSize];
      }
      break;
  }
}

// State bytes: a tag, then the fields below in order, integers little-endian.
namespace {

constexpr std::string_view kStateTag = "PDSIM-STATE-1";

void Put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Running out of bytes yields zeros and clears ok for good, so a caller can parse all the fields
// and check once at the end.
struct Reader {
  std::string_view bytes;
  std::size_t pos = 0;
  bool ok = true;
  std::uint8_t Byte() {
    if (pos >= bytes.size()) {
      ok = false;
      return 0;
    }
    return static_cast<std::uint8_t>(bytes[pos++]);
  }
  std::uint32_t U32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{Byte()} << (8 * i);
    return v;
  }
};

}  // namespace

// The field order is a contract with LoadState: change both together, and the tag with them. A
// 65536-byte flash gives 13 + 4 + 65536 + 23 = 65576 bytes. Latched status, page buffers,
// deadlines and an open page program are not saved.
std::string PdController::SaveState() const {
  std::string s(kStateTag);
  Put32(s, config_.FlashSize);
  s.append(reinterpret_cast<const char*>(flash_.data()), flash_.size());
  s.push_back(static_cast<char>(powered_));
  for (std::uint8_t b : redriver_) s.push_back(static_cast<char>(b));
  for (std::uint8_t b : bootedVersion_) s.push_back(static_cast<char>(b));
  s.push_back(static_cast<char>(firmware_));
  s.push_back(static_cast<char>(tcpcExited_));
  s.push_back(static_cast<char>(flashMode_));
  s.push_back(static_cast<char>(resetControl_));
  s.push_back(static_cast<char>(handoverRequested_));
  Put32(s, handoverLeft_);
  Put32(s, address_);
  s.push_back(static_cast<char>(writeEnabled_));
  return s;
}

bool PdController::LoadState(std::string_view bytes) {
  if (bytes.substr(0, kStateTag.size()) != kStateTag) return false;
  Reader r{bytes, kStateTag.size()};
  // Matching sizes are required before the flash is copied, so the copy stays within the input.
  if (r.U32() != config_.FlashSize || bytes.size() - r.pos < config_.FlashSize) return false;
  std::vector<std::uint8_t> flash(bytes.begin() + static_cast<std::ptrdiff_t>(r.pos),
                                  bytes.begin() + static_cast<std::ptrdiff_t>(r.pos + config_.FlashSize));
  r.pos += config_.FlashSize;
  // Parsed into locals first, so that a rejected state leaves the controller as it was.
  const bool powered = r.Byte() != 0;
  std::array<std::uint8_t, 6> redriver;
  for (auto& b : redriver) b = r.Byte();
  std::array<std::uint8_t, 2> version;
  for (auto& b : version) b = r.Byte();
  const bool firmware = r.Byte() != 0;
  const bool tcpcExited = r.Byte() != 0;
  const bool flashMode = r.Byte() != 0;
  const std::uint8_t resetControl = r.Byte();
  const bool handoverRequested = r.Byte() != 0;
  const std::uint32_t handoverLeft = r.U32();
  const std::uint32_t address = r.U32();
  const bool writeEnabled = r.Byte() != 0;
  // Leftover bytes are refused as well as missing ones, and the address check restores the range
  // that page operations rely on.
  if (!r.ok || r.pos != bytes.size() || address >= config_.FlashSize) return false;

  flash_ = std::move(flash);
  ApplyStuckBits();
  if (!powered) {
    // Power came back since: the controller boots afresh from its flash.
    PowerOn(0);
    readyAtNs_ = firmware_ ? 0 : kNever;
    return true;
  }
  // Clears the unsaved transient state first; the saved fields must be assigned afterwards or the
  // boot would overwrite them.
  PowerOn(0);
  redriver_ = redriver;
  bootedVersion_ = version;
  // The saved flag wins over what Boot found: firmware that was running when its flash was erased
  // is still running after the load.
  firmware_ = firmware;
  readyAtNs_ = firmware ? 0 : kNever;
  tcpcExited_ = tcpcExited;
  flashMode_ = flashMode;
  resetControl_ = resetControl;
  handoverRequested_ = handoverRequested;
  handoverLeft_ = handoverLeft;
  address_ = address;
  writeEnabled_ = writeEnabled;
  return true;
}

}  // namespace pd::sim
