// The payloads as the POSIX build links them into the launcher: a directory of type, name and
// bytes, generated at build time (see launcher/CMakeLists.txt). The bytes are the files' own,
// with nothing added.
#pragma once

#include <span>
#include <string_view>

namespace pd::launcher {

struct LinkedPayload {
  std::string_view Type;
  std::string_view Name;
  const unsigned char* Begin;
  const unsigned char* End;
};

// The directory of the executable this is linked into.
std::span<const LinkedPayload> LinkedPayloads();

}  // namespace pd::launcher
