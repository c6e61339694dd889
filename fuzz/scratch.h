// What the fuzz targets share: a folder of their own for the files an input becomes, and the
// console they print to.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>

namespace pd::fuzz {

// A fresh folder (in /dev/shm where there is one, else the system's temporary folder), made on the first call and removed when
// the process ends.
const std::filesystem::path& ScratchFolder();
// Removes everything in the scratch folder except the names in `keep`.
void ClearScratch(std::initializer_list<std::string_view> keep = {});
// Creates or replaces a file in the scratch folder.
void WriteScratchFile(std::string_view name, std::string_view bytes);
std::string_view AsText(const std::uint8_t* data, std::size_t size);

}  // namespace pd::fuzz
