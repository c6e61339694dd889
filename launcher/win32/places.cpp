// The PC's places (Win32Places): the run lock, the log folder and the record (in the registry
// or, for a simulated PC, a file). The folders are chains of levels below a root: each level
// made when missing, opened as itself, checked through that handle and held. On the real PC, where %ProgramData% lets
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
#include <utility>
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

Win32Places RealPcPlaces(const std::filesystem::path& programData) {
  Win32Places places;
  places.Root = programData;
  const std::wstring company = WidenUtf8(PD_COMPANY_NAME), product = WidenUtf8(PD_PRODUCT_NAME);
  places.LockFolder = {company, product};
  places.LockFile = L"pd-update.lock";
  places.LogFolder = {company, product, L"Logs"};
  places.AdministratorsOnly = true;
  places.SharedLevels = 1;
  places.Bus = "I2C";
  return places;
}

Win32Places SimulatedPcPlaces(const SimulatedPc& pc) {
  Win32Places places;
  places.Root = std::filesystem::path(pc.Folder).make_preferred().parent_path();
  const std::wstring top = pc.Folder.filename().wstring();
  const auto levels = [&](std::string_view below) {
    std::vector<std::wstring> all{top};
    for (const auto& part : std::filesystem::path(below)) all.push_back(part.wstring());
    return all;
  };
  places.LockFolder = levels(std::filesystem::path(kPcLockFile).parent_path().string());
  places.LockFile = std::filesystem::path(kPcLockFile).filename().wstring();
  places.LogFolder = levels(kPcLogFolder);
  places.RecordFolder = levels(std::filesystem::path(kPcRecordFile).parent_path().string());
  places.RecordFile = std::filesystem::path(kPcRecordFile).filename().wstring();
  places.Bus = "simulated";
  places.Simulated = pc;
  places.Simulation = true;
  return places;
}

bool ReadHandleFacts(HANDLE handle, const std::filesystem::path& path, HandleFacts& facts, std::string& reason) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) {
    reason = Quoted(path) + ": " + SystemReason(GetLastError());
    return false;
  }
  facts.Attributes = info.dwFileAttributes;
  facts.Links = info.nNumberOfLinks;
  // A link opened as itself says so through its handle; Wine follows a link of its file system
  // and says so only for the name.
  const DWORD named = GetFileAttributesW(path.c_str());
  if (named != INVALID_FILE_ATTRIBUTES && (named & FILE_ATTRIBUTE_REPARSE_POINT) &&
      !(facts.Attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    facts.Attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    facts.Followed = true;
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = GetSecurityInfo(handle, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                       nullptr, &descriptor);
  if (status != ERROR_SUCCESS) {
    reason = Quoted(path) + ": " + SystemReason(status);
    return false;
  }
  facts.Owner = SidText(owner);
  LocalFree(descriptor);
  return true;
}

std::optional<std::string> RefusalOf(const HandleFacts& facts, bool folder, const std::filesystem::path& path,
                                     const std::wstring& ownUser) {
  if (facts.Attributes & FILE_ATTRIBUTE_REPARSE_POINT) return Quoted(path) + " is a link";
  if (folder && !(facts.Attributes & FILE_ATTRIBUTE_DIRECTORY)) return Quoted(path) + " is not a folder";
  if (!folder && (facts.Attributes & FILE_ATTRIBUTE_DIRECTORY)) return Quoted(path) + " is not a file";
  const bool pcOwn = facts.Owner == L"S-1-5-18" || facts.Owner == L"S-1-5-32-544" ||
                     (!ownUser.empty() && facts.Owner == ownUser);
  if (!pcOwn) return Quoted(path) + " belongs to another account (" + NarrowToUtf8(facts.Owner) + ")";
  if (!folder && facts.Links != 1) return Quoted(path) + " has other names";
  return std::nullopt;
}

Win32System::HeldFolder::HeldFolder(HeldFolder&& other) noexcept
    : Path(std::move(other.Path)), Levels(std::exchange(other.Levels, {})) {}

Win32System::HeldFolder& Win32System::HeldFolder::operator=(HeldFolder&& other) noexcept {
  if (this != &other) {
    for (HANDLE h : Levels) CloseHandle(h);
    Path = std::move(other.Path);
    Levels = std::exchange(other.Levels, {});
  }
  return *this;
}

Win32System::HeldFolder::~HeldFolder() {
  for (HANDLE h : Levels) CloseHandle(h);
}

// The lock is a file in a folder only the PC's administrators can write, opened without sharing:
// nobody else can open it while it is held, so a second run's open fails with a sharing
// violation. Its handle is inherited by the programs started later (listed for each of them
// alone), so the lock lasts until the last of them has ended, also when this process is killed.
// Anything else that keeps it from being opened or stands in its place refuses the run. On the
// real PC the file is the administrators' alone (kLockFileSddl), given again at every run.
Win32System::RunLock Win32System::LockRun(std::string& reason) {
  std::optional<HeldFolder> folder = OpenLevels(places_.LockFolder, reason);
  if (!folder) return RunLock::Refused;
  const std::filesystem::path file = folder->Path / places_.LockFile;
  MadeDescriptor own(kLockFileSddl);
  if (places_.AdministratorsOnly && own.Get() == nullptr) {
    reason = "the run lock's security descriptor cannot be made: " + SystemReason(GetLastError());
    return RunLock::Refused;
  }
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, places_.AdministratorsOnly ? own.Get() : nullptr, TRUE};
  HANDLE handle = INVALID_HANDLE_VALUE;
  for (int tries = 0;; ++tries) {
    handle = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC, 0, &inheritable, OPEN_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    std::optional<std::string> refused;
    if (handle == INVALID_HANDLE_VALUE) {
      const DWORD error = GetLastError();
      if (error == ERROR_SHARING_VIOLATION) return RunLock::Busy;
      reason = Quoted(file) + ": " + SystemReason(error);
      // A folder at the lock's name cannot be opened as the file; on the real PC it is taken back.
      const DWORD named = GetFileAttributesW(file.c_str());
      if (!places_.AdministratorsOnly || named == INVALID_FILE_ATTRIBUTES || !(named & FILE_ATTRIBUTE_DIRECTORY))
        return RunLock::Refused;
      refused = Quoted(file) + " is not a file";
    } else {
      HandleFacts facts;
      if (!readFacts_(handle, file, facts, reason)) {
        CloseHandle(handle);
        return RunLock::Refused;
      }
      refused = RefusalOf(facts, false, file, ownUser_);
      if (!refused) break;
      CloseHandle(handle);
    }
    // What another account made there first is taken back on the real PC (places.cpp).
    if (!places_.AdministratorsOnly) {
      reason = *refused;
      return RunLock::Refused;
    }
    if (tries == kTakeBackTries) {
      reason = *refused + ", made again each time it was taken back";
      return RunLock::Refused;
    }
    if (!TakeBack(file, false, false, reason)) return RunLock::Refused;
  }
  if (places_.AdministratorsOnly) {
    const DWORD status =
        writeSecurity_(handle, file, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, own.Dacl());
    if (status != ERROR_SUCCESS) {
      CloseHandle(handle);
      reason = Quoted(file) + " cannot be closed to other accounts: " + SystemReason(status);
      return RunLock::Refused;
    }
  }
  if (lock_ != nullptr) CloseHandle(lock_);
  lock_ = handle;
  lockFolder_ = std::move(folder);

  // A simulated PC's tools are told where the bench is and, when it keeps none, which state their
  // one controller has for this run, begun anew.
  if (places_.Simulated) {
    if (!folder_.empty()) {
      SetVariable(kSimBenchVariable, NarrowToUtf8(folder_.wstring()));
    } else {
      wchar_t here[MAX_PATH * 4];
      const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, here);
      if (n > 0 && n < MAX_PATH * 4) SetVariable(kSimBenchVariable, NarrowToUtf8(std::wstring_view(here, n)));
    }
    if (places_.Simulated->BenchKeepsState) {
      SetVariable(kSimStateVariable, std::nullopt);
    } else {
      DeleteFileW(StateFile().c_str());
      SetVariable(kSimStateVariable, NarrowToUtf8(StateFile().wstring()));
    }
  }
  return RunLock::Held;
}

std::filesystem::path Win32System::StateFile() const {
  return (places_.Simulated->Folder / std::filesystem::path(kPcControllerState)).make_preferred();
}

// Held from here to the end of the process, when the log has been written.
std::optional<std::filesystem::path> Win32System::LogFolder(std::string& reason) {
  std::optional<HeldFolder> folder = OpenLevels(places_.LogFolder, reason);
  if (!folder) return std::nullopt;
  logFolder_ = std::move(folder);
  return logFolder_->Path;
}

namespace {

std::wstring RecordKey() { return L"SOFTWARE\\" + WidenUtf8(PD_COMPANY_NAME) + L"\\" + WidenUtf8(PD_PRODUCT_NAME); }

}  // namespace

// The real PC: HKLM\SOFTWARE\<company>\<product> in the 64-bit view, where a detection rule
// reads it; the version goes last, so that a rule never finds it before the rest. A simulated PC:
// a file written beside the record and moved over it, so that a reader finds the old record or
// the new one, never a part of one.
bool Win32System::WriteRecord(const UpdateRecord& record, std::string& reason) {
  if (!places_.Unusable.empty()) {
    reason = places_.Unusable;
    return false;
  }
  if (!places_.RecordFile.empty()) {
    std::optional<HeldFolder> folder = OpenLevels(places_.RecordFolder, reason);
    if (!folder) return false;
    const std::filesystem::path file = folder->Path / places_.RecordFile;
    const std::filesystem::path temporary = folder->Path / (places_.RecordFile + L".new");
    const std::string text = RecordText(record);
    const auto bytes = std::span(reinterpret_cast<const unsigned char*>(text.data()), text.size());
    if (!WriteNewFile(temporary.wstring(), bytes, FILE_FLAG_OPEN_REPARSE_POINT, true, reason)) return false;
    if (MoveFileExW(temporary.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
    reason = SystemReason(GetLastError());
    DeleteFileW(temporary.c_str());
    return false;
  }
  HKEY key = nullptr;
  const std::wstring path = RecordKey();
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                   KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) {
    reason = SystemReason(static_cast<DWORD>(status));
    return false;
  }
  const std::pair<const wchar_t*, const std::string*> values[] = {
      {L"UpdatedAt", &record.UpdatedAt}, {L"PackageVersion", &record.PackageVersion},
      {L"FirmwareVersion", &record.FirmwareVersion}};
  for (const auto& [name, value] : values) {
    const std::wstring text = WidenUtf8(*value);
    status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) break;
  }
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) reason = SystemReason(static_cast<DWORD>(status));
  return status == ERROR_SUCCESS;
}

// The version alone goes (the FirmwareVersion value, or the simulated PC's file): what a
// detection rule reads.
bool Win32System::RemoveRecord(std::string& reason) {
  if (!places_.Unusable.empty()) {
    reason = places_.Unusable;
    return false;
  }
  if (!places_.RecordFile.empty()) {
    std::filesystem::path file = places_.Root;
    for (const std::wstring& level : places_.RecordFolder) file /= level;
    file /= places_.RecordFile;
    if (DeleteFileW(file.c_str())) return true;
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    reason = SystemReason(error);
    return false;
  }
  HKEY key = nullptr;
  LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, RecordKey().c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &key);
  if (status == ERROR_SUCCESS) {
    status = RegDeleteValueW(key, L"FirmwareVersion");
    RegCloseKey(key);
  }
  if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND) return true;
  reason = SystemReason(static_cast<DWORD>(status));
  return false;
}

std::string Win32System::RecordPlace() {
  if (!places_.Unusable.empty()) return "none";
  if (places_.RecordFile.empty()) return "HKLM\\" + NarrowToUtf8(RecordKey());
  std::filesystem::path file = places_.Root;
  for (const std::wstring& level : places_.RecordFolder) file /= level;
  return NarrowToUtf8((file / places_.RecordFile).wstring());
}

}  // namespace pd::launcher
