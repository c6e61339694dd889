// Small pieces the Windows system's files share: the system's reason for an error, a quoted path,
// a SID's text and a security descriptor made from SDDL.
#pragma once

#include <windows.h>
// After windows.h:
#include <sddl.h>

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "flashtool/os/console.h"

namespace pd::launcher {

// The system's text for the error, as UTF-8 for the console (the ANSI call would give bytes of
// the ANSI code page, garbled on a console of another language).
inline std::string SystemReason(DWORD error) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string reason =
      n > 0 && text != nullptr ? NarrowToUtf8(std::wstring_view(text, n)) : "error " + std::to_string(error);
  if (text != nullptr) LocalFree(text);
  while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' || reason.back() == ' ' ||
                             reason.back() == '.'))
    reason.pop_back();
  return reason;
}

inline std::string Quoted(const std::filesystem::path& path) { return "\"" + NarrowToUtf8(path.wstring()) + "\""; }

inline std::wstring SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return L"";
  std::wstring result(text);
  LocalFree(text);
  return result;
}

// A security descriptor made from its SDDL text, freed with the object.
class MadeDescriptor {
 public:
  explicit MadeDescriptor(const wchar_t* sddl) {
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor_, nullptr))
      descriptor_ = nullptr;
  }
  ~MadeDescriptor() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  MadeDescriptor(const MadeDescriptor&) = delete;
  MadeDescriptor& operator=(const MadeDescriptor&) = delete;
  PSECURITY_DESCRIPTOR Get() const { return descriptor_; }
  PACL Dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (descriptor_ == nullptr || !GetSecurityDescriptorDacl(descriptor_, &present, &dacl, &defaulted) || !present)
      return nullptr;
    return dacl;
  }
  PSID Owner() const {
    BOOL defaulted = FALSE;
    PSID owner = nullptr;
    if (descriptor_ == nullptr || !GetSecurityDescriptorOwner(descriptor_, &owner, &defaulted)) return nullptr;
    return owner;
  }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
};

// Writes all the bytes to the open file; false, with the system's error set, when it cannot.
bool WriteAll(HANDLE file, std::span<const unsigned char> bytes);
// Creates the file (replacing one of that name) with exactly these bytes, written through to the
// disk when `flush` is set, and closes it. On failure removes it and gives the system's reason.
bool WriteNewFile(const std::wstring& name, std::span<const unsigned char> bytes, DWORD flags, bool flush,
                  std::string& reason);

}  // namespace pd::launcher
