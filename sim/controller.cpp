/*
 * Models one PD controller as an I2C slave that a bus drives through Write and Read, with the time
 * passed in on each call. Write looks at the leading bytes, hands the transfer to the data port,
 * the flash interface or the plain registers, and leaves in v_.source what a following Read
 * answers from. Flash commands end in Command, which works on flash_ at once and expresses
 * duration only as deadlines compared with later times. A reset replaces v_ and boots again from
 * what flash_ then holds, so erasing or programming shows in the firmware only after a restart.
 * SaveState and LoadState carry the lasting part of this state from one run to the next.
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
constexpr std::uint8_t kTcpcExitKey[2] = {0x5A, 0xA5};
constexpr std::uint8_t kHandoverRequest = 0x01;  // 1E 01
constexpr std::uint8_t kHandoverPending = 0x01;  // what 1E reads until the hand-over is done
constexpr std::uint8_t kReadyValue = 0x5A;

// Flash-interface registers (second byte after FF).
constexpr std::uint8_t kFlashInterface = 0xFF;
constexpr std::uint8_t kRegChipId = 0xC0;
constexpr std::uint8_t kRegFlashMode = 0xF8;
constexpr std::uint8_t kFlashModeEnterKey[2] = {0xA5, 0x5A};
constexpr std::uint8_t kFlashModeLeaveKey[2] = {0x00, 0x00};
constexpr std::uint8_t kRegAddress = 0xFA;
constexpr std::uint8_t kRegCommand = 0xFE;
constexpr std::uint8_t kRegBusy = 0xFF;
constexpr std::uint8_t kRegResetControl = 0xD3;
constexpr std::uint8_t kRegResetTrigger = 0xD1;
constexpr std::uint8_t kResetTrigger = 0x01;  // FF D1 01
// Must be set in FF D3 before FF D1 01 has an effect; without it the trigger is ignored.
constexpr std::uint8_t kResetArmBit = 0x10;
constexpr std::uint8_t kBusyBit = 0x10;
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
constexpr std::uint8_t kStatusNotReady = 0x00;   // what a not-ready fault answers

// The chip id: id0 the maker, id1 the family, id2 the size code (bit 7 aside).
constexpr std::uint8_t kMaker3C = 0x3C;  // FF F7 and the 3-byte form, whatever the family
constexpr std::uint8_t kMaker6D = 0x6D;
constexpr std::uint8_t kFamily27 = 0x27;     // of 6D: FF F7 when id2 is 00, else 00 00
constexpr std::uint8_t kFamily4xFirst = 0x41;  // 41 to 44: FF F7 and the 3-byte form
constexpr std::uint8_t kFamily4xLast = 0x44;
constexpr std::uint8_t kSizeCodeMask = 0x7F;
constexpr std::uint8_t kFirstLargeSizeCode = 0x05;  // from here on: the 3-byte form, page high shifted by 1
constexpr std::array<std::uint8_t, 2> kPrefixFF = {0xFF, 0xF7};
constexpr std::array<std::uint8_t, 2> kPrefix00 = {0x00, 0x00};

constexpr std::uint32_t kPageSize = 256;
constexpr std::uint32_t kSignatureAt = 0x40;
constexpr std::uint32_t kSignatureSize = 16;
// Lies inside the signature area 40 to 4F, so programming a version other than FF FF also makes
// the firmware count as present.
constexpr std::uint32_t kVersionAt = 0x4A;
constexpr std::uint64_t kPageReadNs = 500'000;  // page data valid this long after command 13
// Used as a deadline that does not arrive: firmware that is absent, or an erase that hangs.
constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

}  // namespace

// With N = 3, At matches only n = 3, From matches 3, 4 and so on, and Always ignores N.
bool Fault::Applies(std::uint32_t n) const {
  switch (When) {
    case FaultWhen::At: return n == N;
    case FaultWhen::From: return n >= N;
    case FaultWhen::Always: return true;
  }
  // Reached only by a value that none of the cases names.
  return false;
}

// Derives the data port prefix and the address form separately, as they depend on different id
// bytes. An id starting 6D 27 00 gives FF F7 and the short address. 6D 27 85 gives 00 00, and its
// size code 85 & 7F = 05 gives the 3-byte form with a shift of 1. A family of 41 to 44 takes the
// 3-byte form even when the maker is not 6D, but then with prefix 00 00.
ChipForm FormOfChip(const std::array<std::uint8_t, 4>& id) {
  ChipForm form;
  const bool family4x = id[1] >= kFamily4xFirst && id[1] <= kFamily4xLast;
  if (id[0] == kMaker3C) {
    form.Prefix = kPrefixFF;
  } else if (id[0] == kMaker6D && id[1] == kFamily27) {
    form.Prefix = id[2] == 0x00 ? kPrefixFF : kPrefix00;
  } else if (id[0] == kMaker6D && family4x) {
    form.Prefix = kPrefixFF;
  } else {
    form.Prefix = kPrefix00;
  }
  if (id[0] == kMaker3C || family4x) {
    form.ThreeByte = true;
  } else if ((id[2] & kSizeCodeMask) < kFirstLargeSizeCode) {
    form.ThreeByte = false;
  } else {
    form.ThreeByte = true;
    form.PageHighShift = 1;
  }
  return form;
}

PdController::PdController(DeviceConfig config) : config_(std::move(config)) {
  // Whole pages are required because a page read copies 256 bytes from a page start, and Boot
  // reads up to offset 4F without a check of its own.
  if (config_.FlashSize == 0 || config_.FlashSize % kPageSize != 0) {
    throw std::invalid_argument("flash size must be a positive multiple of 256 bytes");
  }
  if (config_.Image.size() > config_.FlashSize) throw std::invalid_argument("image is larger than the flash");
  const ChipForm form = FormOfChip(config_.ChipId);
  prefix_ = form.Prefix;
  threeByteForm_ = form.ThreeByte;
  pageHighShift_ = form.PageHighShift;
  for (const Fault& f : config_.Faults) {
    if (f.Kind == FaultKind::StuckBits) stuck_.push_back(f);
    // For this kind N is the ordinal of a status read, counted in writeEnableStatusReads_, not of
    // a transfer.
    if (f.Kind == FaultKind::NotReady) notReadyAt_.push_back(f.N);
  }
  // The part of the flash that a shorter image does not cover stays FF, the erased state.
  flash_.assign(config_.FlashSize, 0xFF);
  std::copy(config_.Image.begin(), config_.Image.end(), flash_.begin());
  // Has to come before PowerOn, since Boot judges the firmware by the flash contents.
  ApplyStuckBits();
  PowerOn(0);
  readyAtNs_ = 0;  // at the start of a run the firmware is already up
}

// Asks only whether such a fault is configured; its When and N play no part.
bool PdController::HasFault(FaultKind kind) const {
  return std::any_of(config_.Faults.begin(), config_.Faults.end(), [kind](const Fault& f) { return f.Kind == kind; });
}

// Forces the masked bits to 0, so a mask of 0F turns FF into F0. It has to run again after
// whatever can set bits, such as an erase or a loaded state. Addresses beyond the flash are
// skipped.
void PdController::ApplyStuckBits() {
  for (const Fault& f : stuck_) {
    if (f.Address < flash_.size()) flash_[f.Address] &= static_cast<std::uint8_t>(~f.Mask);
  }
}

// A NoRestart fault holds back only the ready answer; the version and the redriver registers go by
// FirmwareServes alone.
bool PdController::FirmwareReady(std::uint64_t nowNs) const {
  return FirmwareServes(nowNs) && !HasFault(FaultKind::NoRestart);
}

// The order matters: Reset counts itself and clears v_, so the count is zeroed and the configured
// redriver bytes are put in afterwards.
void PdController::PowerOn(std::uint64_t nowNs) {
  powered_ = true;
  Reset(nowNs);
  resets_ = 0;
  v_.redriver = config_.Redriver;
}

// Everything in v_ goes: flash mode, write enable, selected source and also the busy deadline, so
// a reset ends even a stuck erase. The flash, address_, pageBuffer_ and the counters lie outside
// v_ and survive.
void PdController::Reset(std::uint64_t nowNs) {
  ++resets_;
  v_ = {};
  Boot(nowNs);
}

void PdController::Boot(std::uint64_t nowNs) {
  const auto sig = flash_.begin() + kSignatureAt;
  // One byte other than FF among the 16 is enough for the firmware to count as present; a blank
  // area means nothing runs.
  firmware_ = std::any_of(sig, sig + kSignatureSize, [](std::uint8_t b) { return b != 0xFF; });
  if (firmware_) {
    // A stale version: a firmware that reported one before goes on reporting it, whatever its
    // flash holds now.
    const bool reportedBefore = bootedVersion_ != std::array<std::uint8_t, 2>{0, 0};
    if (!HasFault(FaultKind::StaleVersion) || !reportedBefore)
      bootedVersion_ = {flash_[kVersionAt], flash_[kVersionAt + 1]};
    readyAtNs_ = nowNs + std::uint64_t{config_.RestartMs} * 1'000'000;
  } else {
    // 0, 0 doubles as "none reported yet", so after a boot from blank flash even a device with the
    // StaleVersion fault takes the version of the next image.
    bootedVersion_ = {0, 0};
    readyAtNs_ = kNever;
  }
}

// Counts a malformed transfer and deselects, so that a read after it gives zeros rather than the
// answer of an earlier selection.
void PdController::Refuse() {
  ++refused_;
  v_.source = Source::None;
}

void PdController::Select(bool wellFormed, Source source) {
  if (wellFormed) v_.source = source;
  else Refuse();
}

void PdController::Write(std::span<const std::uint8_t> out, std::uint64_t nowNs) {
  if (!powered_) return;
  if (out.size() < 2) {
    // A lone byte selects a plain register for a following read; FF alone names no register of
    // the flash interface. A write of no bytes selects nothing.
    if (out.size() == 1 && out[0] != kFlashInterface) WritePlain(out, nowNs);
    else if (out.size() == 1) Refuse();
    else v_.source = Source::None;
    return;
  }
  // Tested before the FF check because the prefix may be FF F7; the flash interface would refuse
  // F7 as an unknown register.
  if (out[0] == prefix_[0] && out[1] == prefix_[1]) {
    // Data port: page program data, or the selection of the status byte / page data.
    v_.source = Source::DataPort;
    // Two bytes alone only select the port. Data outside flash mode, without an open page program
    // or during an erase is dropped without counting as refused.
    if (v_.flashMode && v_.programming && !Busy(nowNs) && out.size() > 2) ProgramData(out.subspan(2));
    return;
  }
  if (out[0] == kFlashInterface) WriteFlashInterface(out, nowNs);
  else WritePlain(out, nowNs);
}

// The form of a transfer is checked whether or not the firmware serves. A well-formed one still
// selects its register while the firmware is down, but the values it carries are then dropped.
void PdController::WritePlain(std::span<const std::uint8_t> out, std::uint64_t nowNs) {
  const std::size_t n = out.size();
  v_.source = Source::None;
  const bool serves = FirmwareServes(nowNs);
  switch (out[0]) {
    case kRegTcpcExit:
      if (n != 3 || out[1] != kTcpcExitKey[0] || out[2] != kTcpcExitKey[1]) return Refuse();
      v_.tcpcExited = true;
      return;
    case kRegVersion: return Select(n == 1, Source::Version);
    case kRegReady: return Select(n == 1, Source::Ready);
    case kRegRedriver:
      // Either the register alone or all of its bytes: a partial update is refused.
      if (n != 1 && n != 1 + v_.redriver.size()) return Refuse();
      v_.source = Source::Redriver;
      if (serves && n > 1) std::copy(out.begin() + 1, out.end(), v_.redriver.begin());
      return;
    case kRegHandover:
      if (n != 1 && (n != 2 || out[1] != kHandoverRequest)) return Refuse();
      v_.source = Source::Handover;
      if (serves && n == 2) {
        v_.handoverRequested = true;
        // Each read while the count is above 0 uses one up: with HandoverPolls = 2 the register
        // reads 01, 01, then 00. A new request starts the count again.
        v_.handoverLeft = config_.HandoverPolls;
      }
      return;
    default: return;  // a register of the TCPC's own: nothing the flash tool asks of it, read as zeros
  }
}

// Needs at least two bytes, which Write ensures before calling. Malformed transfers are refused,
// while well-formed ones that come in the wrong mode are mostly ignored without being counted.
void PdController::WriteFlashInterface(std::span<const std::uint8_t> out, std::uint64_t nowNs) {
  const std::size_t n = out.size();
  v_.source = Source::None;
  switch (out[1]) {
    case kRegChipId: return Select(n == 2, Source::ChipId);
    case kRegBusy: return Select(n == 2, Source::Busy);
    case kRegResetControl:
      if (n != 2 && n != 3) return Refuse();
      v_.source = Source::ResetControl;
      if (n == 3) v_.resetControl = out[2];
      return;
    case kRegResetTrigger:
      if (n != 3 || out[2] != kResetTrigger) return Refuse();
      // Reset also clears resetControl with the rest of v_.
      if (v_.resetControl & kResetArmBit) Reset(nowNs);
      return;
    case kRegFlashMode: {
      const bool enter = n == 4 && out[2] == kFlashModeEnterKey[0] && out[3] == kFlashModeEnterKey[1];
      const bool leave = n == 4 && out[2] == kFlashModeLeaveKey[0] && out[3] == kFlashModeLeaveKey[1];
      if (!enter && !leave) return Refuse();
      if (enter && v_.tcpcExited) v_.flashMode = true;  // before the TCPC exit the key is not taken
      // Leaving also closes an open page program and drops the write enable, so neither carries
      // over into the next time flash mode is entered.
      if (leave) {
        v_.flashMode = false;
        v_.writeEnabled = false;
        v_.programming = false;
      }
      return;
    }
    case kRegAddress: {
      if (n != (threeByteForm_ ? 5u : 4u)) return Refuse();
      if (!v_.flashMode) return;
      std::uint32_t page = out[3];
      if (threeByteForm_) page |= std::uint32_t{static_cast<std::uint8_t>(out[4] >> pageHighShift_)} << 8;
      // The bytes are FF FA, offset, page low and, in the long form, page high. With a shift of 1,
      // FF FA 10 02 06 gives page 02 | (06 >> 1) << 8 = 302 and address 30210. The remainder wraps
      // it into the flash, which keeps every later index in range.
      address_ = (page * kPageSize + out[2]) % config_.FlashSize;
      return;
    }
    case kRegCommand: {
      // A wrong length becomes code 0, which is not a known command, so the test below stops
      // before it reads out[3].
      const std::uint8_t code = n == 4 ? out[2] : 0;
      const bool known = code == kCmdWriteEnable || code == kCmdWriteDisable || code == kCmdStatusLatch ||
                         code == kCmdChipErase || code == kCmdPageRead || code == kCmdPageProgram;
      if (!known || out[3] != kCommandTrailer) return Refuse();
      if (v_.flashMode) Command(code, nowNs);
      return;
    }
    default: return Refuse();
  }
}

// The caller has checked flash mode. While an erase runs only the status latch is taken; another
// command is dropped before it can end a program or become lastCommand.
void PdController::Command(std::uint8_t code, std::uint64_t nowNs) {
  const bool busy = Busy(nowNs);
  if (busy && code != kCmdStatusLatch) return;
  if (v_.programming) {
    // A page program ends with the next command; the write enable is spent.
    v_.programming = false;
    v_.writeEnabled = false;
  }
  switch (code) {
    case kCmdWriteEnable: v_.writeEnabled = true; break;
    case kCmdWriteDisable: v_.writeEnabled = false; break;
    case kCmdStatusLatch:
      // Gives 82 when write enabled and idle, 01 during an erase (which has spent the write
      // enable) and 00 when idle without it. The value is a snapshot: reads repeat it until the
      // next latch.
      v_.status = static_cast<std::uint8_t>((v_.writeEnabled && !busy ? kStatusReady : 0) |
                                            (v_.writeEnabled ? kStatusWriteEnable : 0) | (busy ? kStatusBusy : 0));
      // True only when the latch directly follows a write enable; a second latch in a row clears
      // it. It decides which status reads the NotReady fault counts.
      v_.statusAfterWriteEnable = v_.lastCommand == kCmdWriteEnable;
      v_.dataSource = DataSource::Status;
      break;
    case kCmdChipErase:
      if (!v_.writeEnabled) break;
      // The contents change at once and only the busy time is modelled. The stuck bits must be
      // forced to 0 again after the fill.
      std::fill(flash_.begin(), flash_.end(), 0xFF);
      ApplyStuckBits();
      ++chipErases_;
      v_.writeEnabled = false;
      v_.busyUntilNs = HasFault(FaultKind::EraseStuck) ? kNever : nowNs + std::uint64_t{config_.EraseMs} * 1'000'000;
      break;
    case kCmdPageRead: {
      // Address 0123 gives base 0100 and read offset 23. The page is copied now, so a later change
      // of the flash does not alter what this read delivers.
      const std::uint32_t base = address_ - address_ % kPageSize;
      std::copy_n(flash_.begin() + base, kPageSize, v_.pageLoading.begin());
      v_.pageValidAtNs = nowNs + kPageReadNs;
      v_.pageReadOffset = static_cast<std::uint8_t>(address_ % kPageSize);
      v_.dataSource = DataSource::PageBuffer;
      break;
    }
    case kCmdPageProgram:
      if (!v_.writeEnabled) break;
      v_.programming = true;
      v_.programPage = address_ - address_ % kPageSize;
      v_.programOffset = static_cast<std::uint8_t>(address_ % kPageSize);
      break;
    default: break;
  }
  v_.lastCommand = code;
}

// The offset is kept in v_, so data split over several transfers goes on where the last one
// stopped. F0 programmed with 3C leaves 30. Starting at offset FE, three bytes land at FE, FF and
// 00 of the same page.
void PdController::ProgramData(std::span<const std::uint8_t> data) {
  for (std::uint8_t b : data) {
    flash_[v_.programPage + v_.programOffset] &= b;  // NOR: a program only clears bits
    ++v_.programOffset;                              // wraps within the page
  }
  if (!stuck_.empty()) ApplyStuckBits();
}

// Without power the caller's buffer is left untouched; otherwise it is zeroed first, so whatever a
// source does not fill reads as 00. The selection stays, so repeated reads answer from the same
// source.
void PdController::Read(std::span<std::uint8_t> in, std::uint64_t nowNs) {
  if (!powered_ || in.empty()) return;
  std::fill(in.begin(), in.end(), 0x00);
  const bool serves = FirmwareServes(nowNs);
  switch (v_.source) {
    case Source::None: break;
    case Source::ChipId: std::copy_n(config_.ChipId.begin(), std::min(in.size(), config_.ChipId.size()), in.begin()); break;
    case Source::ResetControl: in[0] = v_.resetControl; break;
    case Source::Busy:
      if (v_.flashMode && Busy(nowNs)) in[0] = kBusyBit;
      break;
    case Source::Version:
      if (serves) std::copy_n(bootedVersion_.begin(), std::min(in.size(), bootedVersion_.size()), in.begin());
      break;
    case Source::Redriver:
      if (serves) std::copy_n(v_.redriver.begin(), std::min(in.size(), v_.redriver.size()), in.begin());
      break;
    case Source::Handover:
      if (serves && v_.handoverRequested) {
        // With this fault the pending value stays for good and handoverLeft is not used up.
        if (HasFault(FaultKind::NoHandover)) {
          in[0] = kHandoverPending;
        } else if (v_.handoverLeft > 0) {
          in[0] = kHandoverPending;
          --v_.handoverLeft;
        }
      }
      break;
    case Source::Ready:
      if (FirmwareReady(nowNs)) in[0] = kReadyValue;
      break;
    case Source::DataPort:
      if (!v_.flashMode) break;
      if (v_.dataSource == DataSource::Status) {
        std::uint8_t value = v_.status;
        if (v_.statusAfterWriteEnable) {
          // Counts reads, not latches: with a NotReady fault at N = 2, the second such read
          // answers 00 even if both follow the same latch.
          ++writeEnableStatusReads_;
          if (std::find(notReadyAt_.begin(), notReadyAt_.end(), writeEnableStatusReads_) != notReadyAt_.end()) {
            value = kStatusNotReady;
          }
        }
        std::fill(in.begin(), in.end(), value);
      } else if (v_.dataSource == DataSource::PageBuffer) {
        // Before the page has loaded the buffer still holds what it held before.
        if (nowNs >= v_.pageValidAtNs) pageBuffer_ = v_.pageLoading;
        // Each read starts again at the offset of the page read command and wraps at the page end,
        // so a longer run of bytes has to be taken in one transfer.
        for (std::size_t i = 0; i < in.size(); ++i) in[i] = pageBuffer_[(v_.pageReadOffset + i) % kPageSize];
      }
      break;
  }
}

// State bytes: a tag, then the fields of `Saved` in the order StateFields lists them, integers
// little-endian, flags and bytes one byte each.
namespace {

// LoadState turns down bytes with another tag, so a change to the fields, their order or their
// widths needs a new tag. Beside the flash the state takes 40 bytes: 13 of tag and 27 of fields.
constexpr std::string_view kStateTag = "PDSIM-STATE-1";

// What survives between runs.
struct Saved {
  std::uint32_t flashSize = 0;
  std::vector<std::uint8_t> flash;  // flashSize bytes
  bool powered = false;
  std::array<std::uint8_t, 6> redriver{};
  std::array<std::uint8_t, 2> version{};
  bool firmware = false;
  bool tcpcExited = false;
  bool flashMode = false;
  std::uint8_t resetControl = 0;
  bool handoverRequested = false;
  std::uint32_t handoverLeft = 0;
  std::uint32_t address = 0;
  bool writeEnabled = false;
};

// The one list of the fields and their order, for saving (Writer) and loading (Reader) alike.
template <class Io, class S>
void StateFields(Io& io, S& s) {
  // Has to come first, as the Reader takes the length of the flash from it.
  io(s.flashSize);
  io(s.flash, s.flashSize);
  io(s.powered);
  io(s.redriver);
  io(s.version);
  io(s.firmware);
  io(s.tcpcExited);
  io(s.flashMode);
  io(s.resetControl);
  io(s.handoverRequested);
  io(s.handoverLeft);
  io(s.address);
  io(s.writeEnabled);
}

struct Writer {
  std::string& out;
  void operator()(bool v) { out.push_back(static_cast<char>(v)); }
  void operator()(std::uint8_t v) { out.push_back(static_cast<char>(v)); }
  void operator()(std::uint32_t v) {
    // Lowest byte first: 00012000 is stored as 00 20 01 00.
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  template <std::size_t N>
  void operator()(const std::array<std::uint8_t, N>& bytes) {
    for (std::uint8_t b : bytes) (*this)(b);
  }
  void operator()(const std::vector<std::uint8_t>& bytes, std::uint32_t) {
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
};

// Failure is sticky: once the bytes run out, ok stays false and the remaining fields read as 0, so
// a caller checks once at the end.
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
  void operator()(bool& v) { v = Byte() != 0; }
  void operator()(std::uint8_t& v) { v = Byte(); }
  void operator()(std::uint32_t& v) {
    v = 0;
    for (int i = 0; i < 4; ++i) v |= std::uint32_t{Byte()} << (8 * i);
  }
  template <std::size_t N>
  void operator()(std::array<std::uint8_t, N>& out) {
    for (std::uint8_t& b : out) b = Byte();
  }
  void operator()(std::vector<std::uint8_t>& out, std::uint32_t size) {
    // Comparing with what is left avoids the overflow that pos + size could have, and refuses a
    // size that is too large before memory is taken for it.
    if (!ok || bytes.size() - pos < size) {
      ok = false;
      return;
    }
    out.assign(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + size));
    pos += size;
  }
};

}  // namespace

std::string PdController::SaveState() const {
  // The values are matched to the fields of Saved by position, so both orders must agree; two
  // swapped flags would still compile. A running erase, an open page program, the latched status
  // and the page buffer are not kept.
  const Saved s{config_.FlashSize, flash_,        powered_,           v_.redriver,     bootedVersion_, firmware_,
                v_.tcpcExited,     v_.flashMode,  v_.resetControl,    v_.handoverRequested, v_.handoverLeft, address_,
                v_.writeEnabled};
  std::string bytes(kStateTag);
  Writer writer{bytes};
  StateFields(writer, s);
  return bytes;
}

// Parses into a local copy and checks it in full before touching the model, so on false the device
// is unchanged. Trailing bytes, another flash size and an address outside the flash are all
// refused.
bool PdController::LoadState(std::string_view bytes) {
  if (bytes.substr(0, kStateTag.size()) != kStateTag) return false;
  Reader reader{bytes, kStateTag.size()};
  Saved s;
  StateFields(reader, s);
  if (!reader.ok || reader.pos != bytes.size() || s.flashSize != config_.FlashSize || s.address >= config_.FlashSize) {
    return false;
  }
  flash_ = std::move(s.flash);
  // The stuck bits of this run's configuration apply to the loaded flash too, and before PowerOn
  // boots from it.
  ApplyStuckBits();
  PowerOn(0);
  if (!s.powered) {
    // Power came back since: the controller boots afresh from its flash.
    readyAtNs_ = firmware_ ? 0 : kNever;
    return true;
  }
  v_.redriver = s.redriver;
  // Replaces what Boot just took from the flash: firmware that was running when its flash was
  // erased or rewritten goes on with its old version until a reset.
  bootedVersion_ = s.version;
  firmware_ = s.firmware;
  // A restart still under way when the state was saved counts as finished in the new run.
  readyAtNs_ = s.firmware ? 0 : kNever;
  v_.tcpcExited = s.tcpcExited;
  v_.flashMode = s.flashMode;
  v_.resetControl = s.resetControl;
  v_.handoverRequested = s.handoverRequested;
  v_.handoverLeft = s.handoverLeft;
  address_ = s.address;
  v_.writeEnabled = s.writeEnabled;
  return true;
}

}  // namespace pd::sim
