// Per-run records of the controller side: the access settings decoded from the chip's
// identification, and the redriver parameters kept across an update.
#pragma once

#include <array>
#include <cstdint>

namespace pd {

enum class AddressForm { TwoByte, ThreeByte };

struct ChipProfile {
  // Prefix of every data-port transfer: FF F7 or 00 00.
  std::array<std::uint8_t, 2> DataPortPrefix{0x00, 0x00};
  AddressForm Form = AddressForm::TwoByte;
  // The page's high byte is shifted left by this in the 3-byte form.
  std::uint8_t PageHighShift = 0;
};

struct RedriverParameters {
  std::array<std::uint8_t, 6> Bytes{};
  // True once SaveRedriverParameters has read them in this run.
  bool Saved = false;
};

}  // namespace pd
