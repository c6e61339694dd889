/*
 * Puts scripted failures in front of a wrapped I2C device. The constructor of the shared fault
 * state sorts out which faults matter here; each transfer then takes the next number from that
 * state, meets the power check, and last the first fault that applies to its number. Without a
 * fault it goes to the wrapped device unchanged. Otherwise it is answered here, thrown, or cut
 * short around a call to that device.
 */
#include "sim/faulty.h"

#include <algorithm>

#include "flashtool/i2c/transcript.h"

namespace pd::sim {

bool IsTransferFault(FaultKind kind) {
  return kind == FaultKind::Nack || kind == FaultKind::Partial || kind == FaultKind::Stretch ||
         kind == FaultKind::Unknown || kind == FaultKind::Throw;
}

TransferFaults::TransferFaults(const std::vector<Fault>& faults) {
  for (const Fault& f : faults) {
    if (IsTransferFault(f.Kind)) faults_.push_back(f);
    if (f.Kind == FaultKind::PowerLoss && (powerLossAt_ == 0 || f.N < powerLossAt_)) powerLossAt_ = f.N;
  }
}

I2cTransferResult FaultyDevice::Answer(I2cTransferKind kind, std::size_t w, std::size_t r, I2cTransferStatus status) {
  I2cTransferResult result;
  // The status goes in before the time is computed, because the time is worked out from the
  // result.
  result.Status = status;
  if (wiring_.PassBusTime) wiring_.PassBusTime(TransferTimeNs(kind, w, r, result, ConnectionSettings().BusSpeed));
  return result;
}

I2cTransferResult FaultyDevice::DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                                           std::span<std::uint8_t> in) {
  // Dropping the span this kind does not use makes w and r count only bytes that belong to the
  // transfer, which the partial limit relies on.
  if (kind == I2cTransferKind::Read) out = {};
  if (kind == I2cTransferKind::Write) in = {};
  const std::size_t w = out.size();
  const std::size_t r = in.size();

  // Counted before any check, so transfers refused for lack of power or ended by a throw also move
  // later triggers on.
  const std::uint32_t n = ++faults_->transfers_;
  const bool cut = faults_->powerLossAt_ != 0 && n >= faults_->powerLossAt_;
  if (cut && wiring_.CutPower) wiring_.CutPower();
  // A wired Powered decides alone, so a device that is off before any power loss is refused too.
  if (wiring_.Powered ? !wiring_.Powered() : cut) return Answer(kind, w, r, I2cTransferStatus::SlaveAddressNotAcknowledged);

  const auto fault = std::find_if(faults_->faults_.begin(), faults_->faults_.end(),
                                  [n](const Fault& f) { return f.Applies(n); });
  if (fault == faults_->faults_.end()) return inner_->Transfer(kind, out, in);
  switch (fault->Kind) {
    case FaultKind::Throw: throw PlatformException(kThrowFaultCode, kThrowFaultMessage);
    case FaultKind::Nack: return Answer(kind, w, r, I2cTransferStatus::SlaveAddressNotAcknowledged);
    case FaultKind::Stretch: return Answer(kind, w, r, I2cTransferStatus::ClockStretchTimeout);
    case FaultKind::Unknown: return Answer(kind, w, r, I2cTransferStatus::UnknownError);
    default: break;  // Partial
  }

  const std::size_t limit = fault->Bytes;
  if (limit >= w + r) return inner_->Transfer(kind, out, in);
  I2cTransferResult result;
  if (kind != I2cTransferKind::Read && limit < w) {
    // Byte limit+1 of the write is not acknowledged: the device sees only the bytes before it.
    result = inner_->WritePartial(out.first(limit));
    if (result.Status != I2cTransferStatus::FullTransfer) return result;
    result = {I2cTransferStatus::PartialTransfer, static_cast<std::uint32_t>(limit)};
    if (wiring_.PassBusTime) {
      // The backend passed the time of the shorter write; the byte not acknowledged is ours.
      const I2cBusSpeed speed = ConnectionSettings().BusSpeed;
      // Only the remainder is added: the full time of the cut transfer less that of the shorter
      // write.
      wiring_.PassBusTime(TransferTimeNs(kind, w, r, result, speed) -
                          TransferPeriods(I2cTransferKind::Write, limit, 0) * (1'000'000'000ull / BusSpeedHz(speed)));
    }
    return result;
  }
  // The write goes through; the read ends early, after the device gave what was asked.
  std::vector<std::uint8_t> answer(r);
  result = inner_->Transfer(kind, out, answer);
  const std::size_t delivered = result.Status == I2cTransferStatus::FullTransfer
                                    ? limit - w
                                    : DeliveredBytes(kind, w, r, result.BytesTransferred);
  std::copy_n(answer.begin(), std::min(delivered, r), in.begin());
  if (result.Status != I2cTransferStatus::FullTransfer) return result;
  result.Status = I2cTransferStatus::PartialTransfer;
  result.BytesTransferred = static_cast<std::uint32_t>(limit);
  return result;
}

}  // namespace pd::sim
