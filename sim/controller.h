// The virtual PD controller: a model of the controller as the flash tool meets it on the bus,
// driven only by the bytes of the transfers addressed to it.
//
// Register map (first byte of a write selects; a following read answers from the register the
// last write selected):
//   running firmware (plain registers, zeros in the loader and after the TCPC exit):
//     B6 -> 2 bytes: version, flash 0x4A..0x4B of the image the controller booted
//     A0 -> 6 redriver parameters; A0 p0..p5 sets them
//     1E 01 requests the hand-over; 1E -> non-zero for `HandoverPolls` reads, then 00
//     1A -> 5A once the firmware runs (`RestartMs` after a reset), else 00
//     FE 5A A5 leaves TCPC mode
//   flash interface (first byte FF), in any state:
//     FF C0 -> 4 bytes chip id;  FF F8 A5 5A / FF F8 00 00 enter / leave flash mode (after the
//     TCPC exit);  FF D3 -> reset control, FF D3 v writes it, FF D1 01 resets when bit 4 is set
//   flash interface, in flash mode only:
//     FF FA offset page-low [page-high]   address, in the chip's address form
//     FF FE cc 01   command: 04 write enable, 05 write disable, 09 status latch, 07 chip erase,
//                   13 page read (data valid 500 us later), 16 page program (needs write enable)
//     prefix data.. page program data (NOR: a program only clears bits), prefix -> status byte
//                   after 09 (bit 7 ready for a write) or page data after 13
//     FF FF -> busy, bit 4 set while a chip erase runs (`EraseMs`)
//   The data-port prefix (FF F7 or 00 00) and the address form follow from the chip id.
//   A write of another length or value than these to B6, 1A, A0, 1E, FE or an FF register, and an
//   FF register or command code not listed, is refused: acknowledged and then dropped (Refused()).
// At power-up and after a reset the controller boots its firmware when the signature field at
// 0x40 holds anything but FF; otherwise it stays in its loader. A reset also returns the redriver
// parameters to the firmware's defaults (00), which is why the tool writes them back.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pd::sim {

enum class FaultKind {
  // Transfer faults (the fault layer in front of the model), each with a trigger:
  Nack,         // slave address not acknowledged
  Partial,      // the slave stops acknowledging after `Bytes` bytes
  Stretch,      // clock-stretch time-out
  Unknown,      // unknown error
  Throw,        // the platform call itself fails (PlatformException)
  PowerLoss,    // from transfer N on the device is unpowered (trigger is always "at N")
  // Device faults (the model):
  NotReady,     // the N-th write-enable status read answers 00
  EraseStuck,   // a chip erase never finishes
  StuckBits,    // the flash byte at `Address` reads with the bits of `Mask` at 0
  NoHandover,   // register 1E never reads 0 after a hand-over request
  NoRestart,    // the firmware never reports ready on register 1A
  StaleVersion, // after a reset, register B6 keeps the version reported before it
};

enum class FaultWhen { At, From, Always };

struct Fault {
  FaultKind Kind = FaultKind::Nack;
  FaultWhen When = FaultWhen::Always;
  std::uint32_t N = 0;        // transfer number (from 1) for At/From and PowerLoss; k for NotReady
  std::uint32_t Bytes = 0;    // Partial
  std::uint32_t Address = 0;  // StuckBits
  std::uint8_t Mask = 0;      // StuckBits

  static Fault OnTransfer(FaultKind kind, FaultWhen when, std::uint32_t n = 0) { return Fault{kind, when, n, 0, 0, 0}; }
  static Fault PartialAfter(std::uint32_t bytes, FaultWhen when, std::uint32_t n = 0) {
    return Fault{FaultKind::Partial, when, n, bytes, 0, 0};
  }
  static Fault PowerLossAt(std::uint32_t n) { return Fault{FaultKind::PowerLoss, FaultWhen::At, n, 0, 0, 0}; }
  static Fault NotReadyAt(std::uint32_t k) { return Fault{FaultKind::NotReady, FaultWhen::At, k, 0, 0, 0}; }
  static Fault Stuck(std::uint32_t address, std::uint8_t mask) {
    return Fault{FaultKind::StuckBits, FaultWhen::Always, 0, 0, address, mask};
  }
  static Fault Simple(FaultKind kind) { return Fault{kind, FaultWhen::Always, 0, 0, 0, 0}; }

  // True when a transfer fault applies to this device's transfer number `n` (from 1).
  bool Applies(std::uint32_t n) const;
};

struct DeviceConfig {
  std::array<std::uint8_t, 4> ChipId{0x6D, 0x27, 0x00, 0x00};
  std::uint32_t FlashSize = 65536;
  std::vector<std::uint8_t> Image;  // flash contents from address 0 at power-up; FF beyond
  std::array<std::uint8_t, 6> Redriver{0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
  std::uint32_t HandoverPolls = 2;
  std::uint32_t RestartMs = 300;
  std::uint32_t EraseMs = 80;
  std::vector<Fault> Faults;
};

class PdController {
 public:
  // Powers up at time 0. Throws std::invalid_argument for a flash size that is not a positive
  // multiple of 256 or an image larger than the flash.
  explicit PdController(DeviceConfig config);

  // The two halves of a transfer, at the bus time (ns) they take effect: the end of the write
  // phase, and the start of the read phase (the same instant for a write-read).
  void Write(std::span<const std::uint8_t> out, std::uint64_t nowNs);
  void Read(std::span<std::uint8_t> in, std::uint64_t nowNs);

  // Power: off freezes the controller (the bus stops routing transfers to it); on boots it.
  void PowerOff() { powered_ = false; }
  void PowerOn(std::uint64_t nowNs);

  const DeviceConfig& Config() const { return config_; }
  const std::vector<std::uint8_t>& Flash() const { return flash_; }
  const std::array<std::uint8_t, 6>& Redriver() const { return v_.redriver; }
  bool Powered() const { return powered_; }
  // Booted firmware (a signature was present) and still in TCPC mode.
  bool RunsFirmware() const { return powered_ && firmware_ && !v_.tcpcExited; }
  // RunsFirmware and past its restart time: register 1A reads 5A.
  bool FirmwareReady(std::uint64_t nowNs) const;
  bool InLoader() const { return powered_ && !firmware_; }
  bool TcpcExited() const { return v_.tcpcExited; }
  bool InFlashMode() const { return v_.flashMode; }
  // Version of the image the controller booted (00 00 in the loader).
  const std::array<std::uint8_t, 2>& BootedVersion() const { return bootedVersion_; }
  std::uint32_t Resets() const { return resets_; }
  std::uint32_t ChipErases() const { return chipErases_; }
  // Writes refused as malformed: a register written with a length or value its command does not
  // have, or a flash-interface register or flash command the controller does not know. The
  // controller acknowledges their bytes and does nothing with them, not even select a register,
  // so a read after one answers zeros.
  std::uint32_t Refused() const { return refused_; }

  // The controller's persistent state (flash, registers, mode) as bytes, and back. Timed work in
  // progress (an erase, a restart) counts as finished when the state is loaded again.
  std::string SaveState() const;
  // False (and nothing changed) when the bytes are not a state of a controller with this flash size.
  bool LoadState(std::string_view bytes);

 private:
  enum class Source : std::uint8_t { None, ChipId, ResetControl, Busy, DataPort, Version, Redriver, Handover, Ready };
  enum class DataSource : std::uint8_t { None, Status, PageBuffer };

  void WriteFlashInterface(std::span<const std::uint8_t> out, std::uint64_t nowNs);
  void WritePlain(std::span<const std::uint8_t> out, std::uint64_t nowNs);
  void Command(std::uint8_t code, std::uint64_t nowNs);
  void ProgramData(std::span<const std::uint8_t> data);
  void Reset(std::uint64_t nowNs);
  void Boot(std::uint64_t nowNs);
  void Refuse();
  // A register that a write only selects for the read after it.
  void Select(bool wellFormed, Source source);
  bool Busy(std::uint64_t nowNs) const { return nowNs < v_.busyUntilNs; }
  bool FirmwareServes(std::uint64_t nowNs) const { return RunsFirmware() && nowNs >= readyAtNs_; }
  bool HasFault(FaultKind kind) const;
  void ApplyStuckBits();

  DeviceConfig config_;
  // Derived from the chip id.
  std::array<std::uint8_t, 2> prefix_{};
  bool threeByteForm_ = false;
  std::uint8_t pageHighShift_ = 0;
  std::vector<Fault> stuck_;
  std::vector<std::uint32_t> notReadyAt_;  // write-enable status reads that answer 00

  // What a reset clears: the modes, the selected register, the flash interface's work in
  // progress and the firmware's redriver parameters.
  struct Volatile {
    bool tcpcExited = false;
    bool flashMode = false;
    Source source = Source::None;
    DataSource dataSource = DataSource::None;
    bool writeEnabled = false;
    std::uint8_t lastCommand = 0;
    std::uint8_t status = 0;  // latched by command 09
    bool statusAfterWriteEnable = false;
    bool programming = false;
    std::uint32_t programPage = 0;
    std::uint8_t programOffset = 0;
    std::uint64_t busyUntilNs = 0;
    std::array<std::uint8_t, 256> pageLoading{};
    std::uint64_t pageValidAtNs = 0;
    std::uint8_t pageReadOffset = 0;
    std::uint8_t resetControl = 0;
    std::uint32_t handoverLeft = 0;
    bool handoverRequested = false;
    std::array<std::uint8_t, 6> redriver{};  // the firmware's own defaults until someone writes them
  };
  Volatile v_;

  std::vector<std::uint8_t> flash_;
  std::array<std::uint8_t, 2> bootedVersion_{};
  bool powered_ = false;
  bool firmware_ = false;
  std::uint64_t readyAtNs_ = 0;
  std::uint32_t address_ = 0;  // byte address set by FF FA
  std::uint32_t writeEnableStatusReads_ = 0;
  std::array<std::uint8_t, 256> pageBuffer_{};  // what a page read delivers; kept over a reset
  std::uint32_t resets_ = 0;
  std::uint32_t chipErases_ = 0;
  std::uint32_t refused_ = 0;
};

// Access form the controller derives from its chip id.
struct ChipForm {
  std::array<std::uint8_t, 2> Prefix{};
  bool ThreeByte = false;
  std::uint8_t PageHighShift = 0;
};
ChipForm FormOfChip(const std::array<std::uint8_t, 4>& id);

}  // namespace pd::sim
