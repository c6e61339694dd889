/*
 * Matches transfers against the frame table, to check bytes before they are sent and to identify a
 * transfer from its bytes. FitsFrame is the test behind both: Send applies it to one given frame
 * and throws on a mismatch, while FrameOf tries the table in order and returns the first fit.
 */
#include "flashtool/controller/frames.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace pd {
namespace {

constexpr std::uint8_t kDummyByteOn = 0xFF;
constexpr std::uint8_t kDummyByteOff = 0x00;

}  // namespace

bool FitsFrame(const Frame& frame, FrameKind kind, std::span<const std::uint8_t> out, std::size_t readLength,
               const std::array<std::uint8_t, 2>& prefix) {
  if (kind != frame.Kind) return false;
  // Must come before the length check: the manual frames hold 0 for "as given", which would reject
  // any transfer with bytes in it.
  if (frame.Lead == FrameLead::Any) return kind == FrameKind::Write ? readLength == 0 : true;
  if (out.size() != frame.WriteLength || readLength != frame.ReadLength) return false;
  // `at` is where the fixed bytes begin: for FF FE 5A A5 as the TCPC exit with the dummy byte, it
  // becomes 1 and FE 5A A5 is compared from there.
  std::size_t at = 0;
  if (frame.Lead == FrameLead::DummyByte) {
    if (out.empty() || (out[0] != kDummyByteOn && out[0] != kDummyByteOff)) return false;
    at = 1;
  } else if (frame.Lead == FrameLead::DataPortPrefix) {
    if (out.size() < prefix.size() || !std::equal(prefix.begin(), prefix.end(), out.begin())) return false;
    at = prefix.size();
  }
  if (out.size() < at + frame.FixedLength) return false;
  return std::equal(frame.Fixed.begin(), frame.Fixed.begin() + frame.FixedLength, out.begin() + static_cast<std::ptrdiff_t>(at));
}

const Frame* FrameOf(FrameKind kind, std::span<const std::uint8_t> out, std::size_t readLength,
                     const std::array<std::uint8_t, 2>& prefix) {
  for (const Frame* frame : frames::kAll) {
    // Manual frames are skipped because they would fit nearly anything of their kind, and an
    // unknown transfer would never give null.
    if (frame->Lead != FrameLead::Any && FitsFrame(*frame, kind, out, readLength, prefix)) return frame;
  }
  return nullptr;
}

const Frame* FrameOf(I2cTransferKind kind, std::span<const std::uint8_t> out, std::size_t readLength,
                     const std::array<std::uint8_t, 2>& prefix) {
  switch (kind) {
    case I2cTransferKind::Write: return FrameOf(FrameKind::Write, out, readLength, prefix);
    case I2cTransferKind::WriteRead: return FrameOf(FrameKind::WriteRead, out, readLength, prefix);
    case I2cTransferKind::Read: break;
  }
  return nullptr;
}

I2cTransferResult Send(I2cDevice& device, const Frame& frame, const std::array<std::uint8_t, 2>& prefix,
                       std::span<const std::uint8_t> out, std::span<std::uint8_t> in) {
  if (!FitsFrame(frame, frame.Kind, out, in.size(), prefix)) {
    throw std::logic_error("the bytes of a transfer do not fit its frame, " + std::string(frame.Name));
  }
  return frame.Kind == FrameKind::Write ? device.WritePartial(out) : device.WriteReadPartial(out, in);
}

}  // namespace pd
