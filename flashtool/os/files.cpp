#include "flashtool/os/files.h"

#include <fstream>
#include <iterator>
#include <system_error>

#ifdef _WIN32
#include <direct.h>
#include <io.h>
#endif

namespace pd {

std::filesystem::path PathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::filesystem::path WorkingFolder::Resolve(std::string_view name) const {
  std::filesystem::path p = PathFromUtf8(name);
  if (base_.empty() || p.is_absolute()) return p;
  return base_ / p;
}

std::optional<std::string> WorkingFolder::Read(std::string_view name) const {
  std::ifstream in(Resolve(name), std::ios::binary);
  if (!in) return std::nullopt;
  try {
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    // A read error (a folder of that name on POSIX opens but reads nothing) is no file content.
    return std::nullopt;
  }
}

bool WorkingFolder::Write(std::string_view name, std::string_view bytes) const {
  std::ofstream out(Resolve(name), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return static_cast<bool>(out);
}

#ifdef _WIN32

// The C library's own calls, which take a name that ends in a separator (out\ or D:\ for
// example) as it is.
bool WorkingFolder::Exists(std::string_view name) const { return _waccess(Resolve(name).c_str(), 0) == 0; }

bool WorkingFolder::MakeFolder(std::string_view name) const { return _wmkdir(Resolve(name).c_str()) == 0; }

#else

bool WorkingFolder::Exists(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::exists(Resolve(name), ec);
}

bool WorkingFolder::MakeFolder(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::create_directory(Resolve(name), ec);
}

#endif

bool WorkingFolder::Remove(std::string_view name) const {
  std::error_code ec;
  return std::filesystem::remove(Resolve(name), ec);
}

}  // namespace pd
