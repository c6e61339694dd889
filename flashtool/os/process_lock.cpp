#include "flashtool/os/process_lock.h"

#include <windows.h>

#include <cstdint>
#include <cwctype>
#include <string>

#include "flashtool/os/console.h"

namespace pd {
namespace {

// FNV-1a: a short, fixed-length name for any folder and thing.
std::uint64_t Hash(std::string_view text) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ULL;
  }
  return h;
}

class Unheld final : public ProcessLock {};

// Case does not tell two names of a folder apart on Windows.
std::string FolderIdentity(const WorkingFolder& folder) {
  const std::wstring given = folder.Resolve(".").wstring();
  std::wstring full(32768, L'\0');
  const DWORD n = GetFullPathNameW(given.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
  // On failure n is 0, and for a short buffer it is the size needed; both empty the string, so the
  // given path is used.
  full.resize(n > 0 && n < full.size() ? n : 0);
  if (full.empty()) full = given;
  for (wchar_t& c : full) c = static_cast<wchar_t>(std::towupper(c));
  while (!full.empty() && (full.back() == L'\\' || full.back() == L'.')) full.pop_back();
  return std::string(reinterpret_cast<const char*>(full.data()), full.size() * sizeof(wchar_t));
}

class MutexLock final : public ProcessLock {
 public:
  explicit MutexLock(HANDLE mutex) : mutex_(mutex) {}
  ~MutexLock() override { CloseHandle(mutex_); }

 private:
  HANDLE mutex_;
};

std::unique_ptr<ProcessLock> LockByName(const std::string& name) {
  const std::wstring wide = WidenUtf8("Local\\" + name);
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
  if (mutex == nullptr) return std::make_unique<Unheld>();
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return nullptr;
  }
  return std::make_unique<MutexLock>(mutex);
}

}  // namespace

std::unique_ptr<ProcessLock> TryLockInFolder(const WorkingFolder& folder, std::string_view what) {
  const std::string identity = FolderIdentity(folder);
  // Zero padding makes each name 8 + 16 = 24 characters, well within sun_path.
  return LockByName(Format("pd-lock-%016llx", static_cast<unsigned long long>(Hash(identity + '\n' + std::string(what)))));
}

}  // namespace pd
