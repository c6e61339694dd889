// The PC models a release serves, and the check of the PC's own model against them. The model is
// what the PC's firmware tables (SMBIOS) name it: the system product name and the SKU. A release
// lists product names, SKUs or both (the build settings PD_PC_PRODUCT_NAMES and PD_PC_SKUS); a PC
// is served when its product name is among the listed names or its SKU among the listed SKUs,
// compared without the blanks around them and without regard to case. An empty list serves every
// PC.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pd::launcher {

// A PC's model; a value the PC does not give is empty.
struct PcModel {
  std::string ProductName;
  std::string Sku;
};

// The models a release serves.
struct ReleaseModels {
  std::vector<std::string> ProductNames;
  std::vector<std::string> Skus;
  bool AnyPc() const { return ProductNames.empty() && Skus.empty(); }
};

// True when the release serves a PC of this model (always, for a release that lists none).
bool Serves(const ReleaseModels& release, const PcModel& model);

// The model as the log and the reasons name it: "HP EliteBook 840 (SKU 6T123EA)",
// "no product name (SKU ...)".
std::string Describe(const PcModel& model);

// The release's models, for the log: "any PC", or "product names A, B; SKUs C".
std::string Describe(const ReleaseModels& release);

// A value as the PC's firmware tables give it, in a file of one line (Linux's sysfs): the line
// without its line end and the blanks around it.
std::string TrimmedValue(std::string_view text);

}  // namespace pd::launcher
