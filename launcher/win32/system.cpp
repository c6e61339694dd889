#include "launcher/win32/system.h"

// After windows.h:
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/win32/common.h"

namespace pd::launcher {
namespace {

bool WriteAll(HANDLE file, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = bytes.size() > 0x10000000 ? 0x10000000 : static_cast<DWORD>(bytes.size());
    DWORD done = 0;
    if (!WriteFile(file, bytes.data(), chunk, &done, nullptr)) return false;
    if (done == 0) {
      SetLastError(ERROR_WRITE_FAULT);
      return false;
    }
    bytes = bytes.subspan(done);
  }
  return true;
}

// Creates the file (replacing one of that name) with exactly these bytes, written through to the
// disk when `flush` is set, and closes it. On failure removes it and gives the system's reason.
bool WriteNewFile(const std::wstring& name, std::span<const unsigned char> bytes, DWORD flags, bool flush,
                  std::string& reason) {
  HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | flags,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    reason = SystemReason(GetLastError());
    return false;
  }
  bool written = WriteAll(file, bytes) && (!flush || FlushFileBuffers(file));
  DWORD error = written ? ERROR_SUCCESS : GetLastError();
  if (!CloseHandle(file) && written) {
    written = false;
    error = GetLastError();
  }
  if (!written) {
    DeleteFileW(name.c_str());
    reason = SystemReason(error);
  }
  return written;
}

// True when the open file holds exactly these bytes.
bool Holds(HANDLE file, std::span<const unsigned char> bytes) {
  unsigned char buffer[65536];
  std::size_t at = 0;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) return false;
    if (got == 0) return at == bytes.size();
    if (got > bytes.size() - at) return false;
    for (DWORD i = 0; i < got; ++i)
      if (buffer[i] != bytes[at + i]) return false;
    at += got;
  }
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's user, as a SID string.
std::wstring ProcessUser() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  std::vector<unsigned char> buffer(256);
  DWORD size = 0;
  std::wstring user;
  if (!GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size) &&
      GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    buffer.resize(size);
  }
  if (GetTokenInformation(token, TokenUser, buffer.data(), static_cast<DWORD>(buffer.size()), &size))
    user = SidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
  CloseHandle(token);
  return user;
}

// A handle list for a child: the handles it inherits and no others.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    std::erase_if(handles_, [](HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; });
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    ready_ = InitializeProcThreadAttributeList(list_, 1, 0, &size);
    if (ready_ && !handles_.empty()) {
      ready_ = UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                         handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
  }
  ~InheritedHandles() {
    if (list_ != nullptr) DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;
  bool Ready() const { return ready_; }
  bool Any() const { return !handles_.empty(); }
  LPPROC_THREAD_ATTRIBUTE_LIST List() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ready_ = false;
};

// An inheritable copy of this process's standard handle, for a child that inherits only the
// handles listed; nothing when there is none.
HANDLE InheritableCopy(DWORD which) {
  HANDLE own = GetStdHandle(which);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nullptr;
  return copy;
}

}  // namespace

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

Win32System::Win32System(Win32Places places) : places_(std::move(places)), ownUser_(ProcessUser()) {}

Win32System::~Win32System() {
  EndWork();
  for (const Held& h : held_) CloseHandle(h.Handle);
  if (lock_ != nullptr) CloseHandle(lock_);
}

std::optional<std::span<const unsigned char>> Win32System::FindPayload(std::string_view type, std::string_view name) {
  const std::string t(type), n(name);
  HRSRC found = FindResourceA(nullptr, n.c_str(), t.c_str());
  if (found == nullptr) return std::nullopt;
  HGLOBAL loaded = LoadResource(nullptr, found);
  const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
  if (data == nullptr) return std::nullopt;
  return std::span<const unsigned char>(static_cast<const unsigned char*>(data), SizeofResource(nullptr, found));
}

// Every payload is written, closed and opened again for reading with sharing for readers only:
// from then on until the end of the work nobody can write, rename or delete it, and the programs
// started can read it. Its content is compared with the payload to rule out a change in between.
bool Win32System::WritePayload(std::string_view fileName, std::span<const unsigned char> bytes, bool program,
                               std::string& reason) {
  const std::wstring name = WidenUtf8(fileName);
  Release(name);
  if (!WriteNewFile(name, bytes, 0, false, reason)) return false;

  if (program) ProgramWritten(fileName);
  if (!Hold(name, bytes, reason)) {
    // A failure removes the file this call created, as a failed write does.
    DeleteFileW(name.c_str());
    return false;
  }
  if (program) {
    programName_ = name;
    programBytes_.assign(bytes.begin(), bytes.end());
  }
  return true;
}

// Opens the file for reading with sharing for readers only and keeps it, once it is found to hold
// the bytes written.
bool Win32System::Hold(const std::wstring& name, std::span<const unsigned char> bytes, std::string& reason) {
  HANDLE held = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (held == INVALID_HANDLE_VALUE) {
    reason = SystemReason(GetLastError());
    return false;
  }
  if (!Holds(held, bytes)) {
    CloseHandle(held);
    reason = "another program changed the file after it was written";
    return false;
  }
  held_.push_back({name, held});
  return true;
}

Win32System::Held* Win32System::FindHeld(const std::wstring& name) {
  for (Held& h : held_)
    if (SameName(h.Name, name)) return &h;
  return nullptr;
}

void Win32System::Release(const std::wstring& name) {
  std::erase_if(held_, [&](const Held& h) {
    if (!SameName(h.Name, name)) return false;
    CloseHandle(h.Handle);
    return true;
  });
}

// The program written last, held since its writing. One that was let go (removed) and is to be
// started again is held anew and must still hold the bytes written. Gives its full path, so that
// no search takes place.
bool Win32System::HoldProgram(std::wstring& fullPath, std::string& reason) {
  if (programName_.empty()) {
    reason = "no program has been written";
    return false;
  }
  if (FindHeld(programName_) == nullptr && !Hold(programName_, programBytes_, reason)) return false;
  fullPath.assign(MAX_PATH, L'\0');
  DWORD n = GetFullPathNameW(programName_.c_str(), static_cast<DWORD>(fullPath.size()), fullPath.data(), nullptr);
  if (n >= fullPath.size()) {
    fullPath.resize(n);
    n = GetFullPathNameW(programName_.c_str(), static_cast<DWORD>(fullPath.size()), fullPath.data(), nullptr);
  }
  if (n == 0 || n >= fullPath.size()) {
    reason = SystemReason(GetLastError());
    return false;
  }
  fullPath.resize(n);
  return true;
}

// The tool is made suspended; only after one more look for a stop request is it let run, or else
// ended before it has run a single instruction of its own. It inherits the run lock and the
// standard handles, and nothing else of this process.
Win32System::Start Win32System::StartAndWait(std::string_view commandLine, std::string& reason) {
  std::wstring fullPath;
  if (!HoldProgram(fullPath, reason)) return Start::Failed;

  // The command line as given (its first word is the program's bare name); the program itself is
  // named by its full path, so no search takes place.
  std::wstring line = WidenUtf8(commandLine);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = InheritableCopy(STD_INPUT_HANDLE);
  startup.StartupInfo.hStdOutput = InheritableCopy(STD_OUTPUT_HANDLE);
  startup.StartupInfo.hStdError = InheritableCopy(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  BOOL started = FALSE;
  DWORD error = ERROR_SUCCESS;
  {
    InheritedHandles inherited({lock_, startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput,
                                startup.StartupInfo.hStdError});
    startup.lpAttributeList = inherited.List();
    started = inherited.Ready() &&
              CreateProcessW(fullPath.c_str(), line.data(), nullptr, nullptr, inherited.Any(),
                             CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                             &process);
    error = GetLastError();
  }
  for (HANDLE h : {startup.StartupInfo.hStdInput, startup.StartupInfo.hStdOutput, startup.StartupInfo.hStdError})
    if (h != nullptr) CloseHandle(h);
  if (!started) {
    reason = SystemReason(error);
    return Start::Failed;
  }

  InStartWindow(static_cast<long>(process.dwProcessId));
  Start outcome = Start::Ran;
  if (InterruptionHeld()) {
    outcome = Start::Cancelled;
    TerminateProcess(process.hProcess, static_cast<UINT>(STATUS_CONTROL_C_EXIT));
  } else if (ResumeThread(process.hThread) == static_cast<DWORD>(-1)) {
    outcome = Start::Failed;
    reason = SystemReason(GetLastError());
    TerminateProcess(process.hProcess, 1);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  if (outcome == Start::Ran && GetExitCodeProcess(process.hProcess, &code)) lastExitCode_ = static_cast<int>(code);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  return outcome;
}

// The child's standard output and error are one pipe read here to its end; its input is NUL.
// Only the pipe's writing end, NUL and the run lock are inherited.
Win32System::Start Win32System::RunQuietly(std::string_view commandLine, std::string& output, int& exitCode,
                                           std::string& reason) {
  output.clear();
  std::wstring fullPath;
  if (!HoldProgram(fullPath, reason)) return Start::Failed;
  SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
  HANDLE readEnd = nullptr, writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    reason = SystemReason(GetLastError());
    return Start::Failed;
  }
  // The reading end stays here: held by a program started meanwhile, it would keep the pipe open
  // after the child has ended, and the read below would never see its end.
  if (!SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0)) {
    reason = SystemReason(GetLastError());
    CloseHandle(readEnd);
    CloseHandle(writeEnd);
    return Start::Failed;
  }
  HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                               0, nullptr);
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = nothing;
  startup.StartupInfo.hStdOutput = writeEnd;
  startup.StartupInfo.hStdError = writeEnd;
  std::wstring line = WidenUtf8(commandLine);
  PROCESS_INFORMATION process{};
  BOOL started = FALSE;
  DWORD error = ERROR_SUCCESS;
  {
    InheritedHandles inherited({writeEnd, nothing, lock_});
    startup.lpAttributeList = inherited.List();
    started = inherited.Ready() && CreateProcessW(fullPath.c_str(), line.data(), nullptr, nullptr, TRUE,
                                                  EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                                                  &startup.StartupInfo, &process);
    error = GetLastError();
  }
  CloseHandle(writeEnd);
  if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
  if (!started) {
    CloseHandle(readEnd);
    reason = SystemReason(error);
    return Start::Failed;
  }
  constexpr std::size_t kKept = 64 * 1024;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got > 0)
    output.append(buffer, std::min<std::size_t>(got, kKept - std::min(kKept, output.size())));
  CloseHandle(readEnd);
  WaitForSingleObject(process.hProcess, INFINITE);
  // An exit code the system does not give is none: never taken as the 0 of a run that succeeded.
  DWORD code = 0;
  const bool known = GetExitCodeProcess(process.hProcess, &code);
  const DWORD codeError = known ? ERROR_SUCCESS : GetLastError();
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  if (!known) {
    reason = "its exit code cannot be read: " + SystemReason(codeError);
    return Start::Failed;
  }
  exitCode = static_cast<int>(code);
  return Start::Ran;
}

std::optional<std::string> Win32System::ReadSmallFile(std::string_view fileName) {
  const std::wstring name = WidenUtf8(fileName);
  HANDLE file = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> content;
  char buffer[256];
  DWORD got = 0;
  if (GetFileType(file) == FILE_TYPE_DISK && ReadFile(file, buffer, sizeof buffer, &got, nullptr))
    content.emplace(buffer, got);
  CloseHandle(file);
  return content;
}

void Win32System::Remove(std::string_view fileName) {
  const std::wstring name = WidenUtf8(fileName);
  Release(name);
  DeleteFileW(name.c_str());
}

void Win32System::EndWork() {
  for (const Held& h : held_) CloseHandle(h.Handle);
  held_.clear();
  if (places_.Simulated && !places_.Simulated->BenchKeepsState) DeleteFileW(StateFile().c_str());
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
    wchar_t here[MAX_PATH * 4];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH * 4, here);
    if (n > 0 && n < MAX_PATH * 4) SetVariable(kSimBenchVariable, NarrowToUtf8(std::wstring_view(here, n)));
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

std::optional<std::string> Win32System::Variable(std::string_view name) {
  const std::wstring wide = WidenUtf8(name);
  const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
  value.resize(got < n ? got : 0);
  return NarrowToUtf8(value);
}

void Win32System::SetVariable(std::string_view name, const std::optional<std::string>& value) {
  SetEnvironmentVariableW(WidenUtf8(name).c_str(), value ? WidenUtf8(*value).c_str() : nullptr);
}

std::string Win32System::UtcNow() {
  SYSTEMTIME now{};
  GetSystemTime(&now);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                now.wMinute, now.wSecond);
  return text;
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
    const std::string text = "FirmwareVersion=" + record.FirmwareVersion + "\nUpdatedAt=" + record.UpdatedAt +
                             "\nPackageVersion=" + record.PackageVersion + "\n";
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
