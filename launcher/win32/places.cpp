// The PC's places as chains of folder levels below a root: each level made when missing, opened
// as itself, checked through that handle and held. On the real PC, where %ProgramData% lets
// every user create folders, what a standard user made first at a level is taken back:
//   a link (a junction, a symbolic link) another account made: removed through a handle that is
//       the link itself, never followed; the level is then made anew;
//   a file (whoever made it): renamed aside, its content kept, and the level made anew;
//   a folder another account made at the company's level, which other products of the company
//       may already use: taken over (owner the Administrators, the administrators' protected
//       DACL), what it holds left in place;
//   a folder another account made at one of the product's own levels: renamed aside, so that
//       nothing it holds (a log planted as a link to another file, a lock held open) is used,
//       and the level made anew.
// The run lock's file is taken back the same way (another account's, one of other names, a
// folder at its name: renamed aside). Each of these is said in the run's log block (TakenBack). A link an administrator made is not
// another account's pre-creation: it is neither followed nor removed, and the run is refused, as
// it is when a level cannot be taken back (a program holds it open without sharing it for
// deletion) or is made again at once each time it is taken back.
//
// The company's folder that exists keeps the permissions it has (it is checked, never rewritten):
// only the product's own levels get the administrators' DACL again at every run, so that a level
// an earlier version made open to every user is closed.
#include <windows.h>
// After windows.h:
#include <aclapi.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "launcher/win32/common.h"
#include "launcher/win32/system.h"

namespace pd::launcher {
namespace {

// A level is opened as itself (a link is not followed), for its facts and, for the
// administrators' places, its DACL; shared for reading and writing but not for deletion, so that
// while it is held nobody can rename, replace or remove it.
constexpr DWORD kLevelSharing = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kLevelFlags = FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT;

bool PcOwn(const std::wstring& owner, const std::wstring& ownUser) {
  return owner == L"S-1-5-18" || owner == L"S-1-5-32-544" || (!ownUser.empty() && owner == ownUser);
}

class Closing {
 public:
  explicit Closing(HANDLE handle) : handle_(handle) {}
  ~Closing() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

 private:
  HANDLE handle_;
};

// The two privileges an elevated administrator (and SYSTEM) holds but has disabled, enabled while
// the object lives: taking the ownership of a folder another account made, and writing its
// security whatever its DACL lets the administrators do.
class EnabledPrivileges {
 public:
  EnabledPrivileges() {
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token_)) {
      token_ = nullptr;
      return;
    }
    Privileges wanted{2, {}};
    LookupPrivilegeValueW(nullptr, L"SeTakeOwnershipPrivilege", &wanted.Each[0].Luid);
    LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &wanted.Each[1].Luid);
    wanted.Each[0].Attributes = wanted.Each[1].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD size = sizeof previous_;
    if (!AdjustTokenPrivileges(token_, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&wanted), sizeof previous_,
                               reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), &size))
      previous_.Count = 0;
  }
  ~EnabledPrivileges() {
    if (token_ == nullptr) return;
    if (previous_.Count > 0)
      AdjustTokenPrivileges(token_, FALSE, reinterpret_cast<TOKEN_PRIVILEGES*>(&previous_), 0, nullptr, nullptr);
    CloseHandle(token_);
  }
  EnabledPrivileges(const EnabledPrivileges&) = delete;
  EnabledPrivileges& operator=(const EnabledPrivileges&) = delete;

 private:
  struct Privileges {
    DWORD Count;
    LUID_AND_ATTRIBUTES Each[2];
  };
  HANDLE token_ = nullptr;
  Privileges previous_{0, {}};
};

// Renames what `handle` has open (it was opened with DELETE access) to `to`, in the same folder,
// replacing nothing.
DWORD RenameThrough(HANDLE handle, const std::filesystem::path& to) {
  const std::wstring name = to.wstring();
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (name.size() + 1) * sizeof(wchar_t));
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
  std::copy(name.begin(), name.end(), info->FileName);
  info->FileName[name.size()] = L'\0';
  return SetFileInformationByHandle(handle, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) ? ERROR_SUCCESS
                                                                                                    : GetLastError();
}

// Renames it beside itself, to "<name>.moved-aside-<UTC time>" (with "-2", "-3", ... when that
// name is taken); the name it got, or nothing with the reason.
std::optional<std::filesystem::path> RenameAside(HANDLE handle, const std::filesystem::path& path,
                                                 std::string& reason) {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  wchar_t stamp[32];
  std::swprintf(stamp, 32, L"%04u%02u%02uT%02u%02u%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute,
                now.wSecond);
  DWORD error = ERROR_SUCCESS;
  for (int n = 1; n <= 100; ++n) {
    std::wstring name = path.filename().wstring() + L".moved-aside-" + stamp;
    if (n > 1) name += L"-" + std::to_wstring(n);
    const std::filesystem::path aside = path.parent_path() / name;
    error = RenameThrough(handle, aside);
    if (error == ERROR_SUCCESS) return aside;
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) break;
  }
  reason = SystemReason(error);
  return std::nullopt;
}

}  // namespace

DWORD WriteSecurity(HANDLE handle, const std::filesystem::path&, SECURITY_INFORMATION parts, PSID owner, PACL dacl) {
  return SetSecurityInfo(handle, SE_FILE_OBJECT, parts, owner, nullptr, dacl, nullptr);
}

bool RemoveLink(HANDLE handle, const std::filesystem::path&, std::string& reason) {
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition)) return true;
  reason = SystemReason(GetLastError());
  return false;
}

// Each level below the root is made when missing (for the administrators' places with their
// descriptor), then opened as itself and checked through that handle: a folder, no link, the
// PC's own; on the real PC what is not is taken back first. The product's own levels get the
// administrators' descriptor again; a shared level that exists keeps its own. Every level stays
// open, without sharing for deletion, while the chain is held: the path given cannot lead
// elsewhere in the meantime.
std::optional<Win32System::HeldFolder> Win32System::OpenLevels(const std::vector<std::wstring>& levels,
                                                                std::string& reason) {
  if (!places_.Unusable.empty()) {
    reason = places_.Unusable;
    return std::nullopt;
  }
  // The root itself is taken as given; made when missing (a simulated PC in a new folder).
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = places_.Root; !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) break;
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) CreateDirectoryW(it->c_str(), nullptr);

  MadeDescriptor administrators(kAdministratorsOnlySddl);
  if (places_.AdministratorsOnly && administrators.Get() == nullptr) {
    reason = "the administrators' security descriptor cannot be made: " + SystemReason(GetLastError());
    return std::nullopt;
  }
  SECURITY_ATTRIBUTES made{sizeof made, administrators.Get(), FALSE};
  HeldFolder chain;
  chain.Path = places_.Root;
  for (std::size_t i = 0; i < levels.size(); ++i) {
    chain.Path /= levels[i];
    const bool shared = i < places_.SharedLevels;
    const bool closed = places_.AdministratorsOnly && !shared;
    bool created = false;
    HANDLE handle = INVALID_HANDLE_VALUE;
    for (int tries = 0;; ++tries) {
      created = CreateDirectoryW(chain.Path.c_str(), places_.AdministratorsOnly ? &made : nullptr);
      if (!created && GetLastError() != ERROR_ALREADY_EXISTS) {
        reason = Quoted(chain.Path) + ": " + SystemReason(GetLastError());
        return std::nullopt;
      }
      // Listing access makes the open count in the file system's sharing checks (an open for its
      // attributes alone would not keep a rename out).
      const DWORD access =
          FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE | (closed ? WRITE_DAC : 0);
      handle = CreateFileW(chain.Path.c_str(), access, kLevelSharing, nullptr, OPEN_EXISTING, kLevelFlags, nullptr);
      if (handle == INVALID_HANDLE_VALUE) {
        reason = Quoted(chain.Path) + ": " + SystemReason(GetLastError());
        return std::nullopt;
      }
      HandleFacts facts;
      if (!readFacts_(handle, chain.Path, facts, reason)) {
        CloseHandle(handle);
        return std::nullopt;
      }
      const auto refused = RefusalOf(facts, true, chain.Path, ownUser_);
      if (!refused) break;
      CloseHandle(handle);
      if (!places_.AdministratorsOnly) {
        reason = *refused;
        return std::nullopt;
      }
      if (tries == kTakeBackTries) {
        reason = *refused + ", made again each time it was taken back";
        return std::nullopt;
      }
      if (!TakeBack(chain.Path, shared, true, reason)) return std::nullopt;
    }
    chain.Levels.push_back(handle);
    if (closed && !created) {
      const DWORD status = writeSecurity_(handle, chain.Path,
                                          DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                          administrators.Dacl());
      if (status != ERROR_SUCCESS) {
        reason = Quoted(chain.Path) + " cannot be closed to other accounts: " + SystemReason(status);
        return std::nullopt;
      }
    }
  }
  return chain;
}

bool Win32System::TakeBack(const std::filesystem::path& path, bool shared, bool folderWanted, std::string& reason) {
  const auto cannot = [&](const std::string& why) {
    reason = Quoted(path) + " cannot be taken back: " + why;
    return false;
  };
  HANDLE handle = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES | READ_CONTROL | SYNCHRONIZE, kLevelSharing,
                              nullptr, OPEN_EXISTING, kLevelFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return cannot(SystemReason(GetLastError()));
  Closing closing(handle);
  HandleFacts facts;
  if (!readFacts_(handle, path, facts, reason)) return false;
  // Taken back meanwhile (by another run): the caller looks again.
  if (!RefusalOf(facts, folderWanted, path, ownUser_)) return true;
  const std::string owner = NarrowToUtf8(facts.Owner);
  const bool pcOwn = PcOwn(facts.Owner, ownUser_);

  if (facts.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
    if (facts.Followed) {
      reason = Quoted(path) + " is a link that this system follows when it opens it: it is neither followed nor removed";
      return false;
    }
    if (pcOwn) {
      reason = Quoted(path) + " is a link an administrator made (" + owner + "): it is not followed";
      return false;
    }
    std::string why;
    if (!removeLink_(handle, path, why)) return cannot(why);
    takenBack_.push_back(Quoted(path) + " was a link of " + owner + ": removed, not followed");
    return true;
  }

  const bool folder = facts.Attributes & FILE_ATTRIBUTE_DIRECTORY;
  if (folder && folderWanted && shared) {
    // Another account's folder where the company's belongs: taken over, what it holds left as it
    // is (other products of the company may keep their files there).
    EnabledPrivileges privileges;
    HANDLE owned = CreateFileW(path.c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER | FILE_READ_ATTRIBUTES,
                               kLevelSharing, nullptr, OPEN_EXISTING, kLevelFlags, nullptr);
    if (owned == INVALID_HANDLE_VALUE) return cannot(SystemReason(GetLastError()));
    Closing closingOwned(owned);
    HandleFacts now;
    if (!readFacts_(owned, path, now, reason)) return false;
    // Something else stands there now: the caller looks again.
    if ((now.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) || !(now.Attributes & FILE_ATTRIBUTE_DIRECTORY)) return true;
    MadeDescriptor administrators(kAdministratorsOnlySddl);
    const DWORD status = writeSecurity_(
        owned, path, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
        administrators.Owner(), administrators.Dacl());
    if (status != ERROR_SUCCESS) return cannot(SystemReason(status));
    takenBack_.push_back(Quoted(path) + " was a folder of " + owner +
                         ": taken over (owner the Administrators, the administrators' permissions)");
    return true;
  }

  // A file, or another account's folder where the product's own belongs (or a folder where the
  // run lock's file belongs).
  std::string why;
  const auto aside = RenameAside(handle, path, why);
  if (!aside) return cannot(why);
  takenBack_.push_back(Quoted(path) + " was a " + (folder ? "folder" : "file") + " of " + owner +
                       ": renamed aside to " + Quoted(*aside));
  return true;
}

}  // namespace pd::launcher
