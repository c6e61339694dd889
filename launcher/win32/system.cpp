// The launcher's system on Windows: payloads are resources of the launcher's own executable
// (string types and names, language 1028; see launcher/CMakeLists.txt), files are written and
// deleted in the current directory, and the flash tool is started with CreateProcessW by the
// full path of the file just written. Every call that takes a path takes it in UTF-16, so the
// launcher works in a folder whose name the ANSI code page cannot hold.
#include <windows.h>
// After windows.h:
#include <knownfolders.h>
#include <shlobj.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/run.h"
#include "launcher/system.h"

namespace pd::launcher {
namespace {

// The system's text for the error, as UTF-8 for the console (the ANSI call would give bytes of
// the ANSI code page, garbled on a console of another language).
std::string SystemReason(DWORD error) {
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

class Win32System final : public LauncherSystem {
 public:
  ~Win32System() override {
    if (program_ != INVALID_HANDLE_VALUE) CloseHandle(program_);
    if (lock_ != nullptr) CloseHandle(lock_);
  }

  std::optional<std::span<const unsigned char>> FindPayload(std::string_view type, std::string_view name) override {
    const std::string t(type), n(name);
    HRSRC found = FindResourceA(nullptr, n.c_str(), t.c_str());
    if (found == nullptr) return std::nullopt;
    HGLOBAL loaded = LoadResource(nullptr, found);
    const void* data = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (data == nullptr) return std::nullopt;
    return std::span<const unsigned char>(static_cast<const unsigned char*>(data), SizeofResource(nullptr, found));
  }

  // The program is written, closed and opened again for reading with sharing for readers only:
  // from then on nobody can write, rename or delete it. Its content is compared with the payload
  // to rule out a change in between, and the handle is kept until the process has started.
  bool WritePayload(std::string_view fileName, std::span<const unsigned char> bytes, bool program,
                    std::string& reason) override {
    const std::wstring name = WidenUtf8(fileName);
    HANDLE file = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
      reason = SystemReason(GetLastError());
      return false;
    }
    bool written = WriteAll(file, bytes);
    DWORD error = written ? ERROR_SUCCESS : GetLastError();
    if (!CloseHandle(file) && written) {
      written = false;
      error = GetLastError();
    }
    if (!written) {
      DeleteFileW(name.c_str());
      reason = SystemReason(error);
      return false;
    }
    if (!program) return true;

    ProgramWritten(fileName);
    ReleaseProgram();
    programName_ = name;
    programBytes_.assign(bytes.begin(), bytes.end());
    if (Hold(reason)) return true;
    // A failure removes the file this call created, as a failed write does.
    DeleteFileW(name.c_str());
    programName_.clear();
    programBytes_.clear();
    return false;
  }

  // The tool is made suspended; only after one more look for a stop request is it let run, or
  // else ended before it has run a single instruction of its own.
  Start StartAndWait(std::string_view commandLine, std::string& reason) override {
    std::wstring fullPath;
    if (!HoldProgram(fullPath, reason)) return Start::Failed;

    // The command line as given (its first word is the program's bare name); the program itself
    // is named by its full path, so no search takes place.
    std::wstring line = WidenUtf8(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(fullPath.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                        nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    ReleaseProgram();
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
  // Only the pipe's writing end is inherited.
  Start RunQuietly(std::string_view commandLine, std::string& output, int& exitCode, std::string& reason) override {
    output.clear();
    std::wstring fullPath;
    if (!HoldProgram(fullPath, reason)) return Start::Failed;
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inherited, 0)) {
      reason = SystemReason(GetLastError());
      ReleaseProgram();
      return Start::Failed;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, OPEN_EXISTING, 0,
                                 nullptr);
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = nothing;
    startup.StartupInfo.hStdOutput = writeEnd;
    startup.StartupInfo.hStdError = writeEnd;
    HANDLE handles[2] = {writeEnd, nothing};
    const DWORD handleCount = nothing == INVALID_HANDLE_VALUE ? 1 : 2;
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> attributes(size);
    startup.lpAttributeList = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    const bool listed = InitializeProcThreadAttributeList(startup.lpAttributeList, 1, 0, &size) &&
                        UpdateProcThreadAttribute(startup.lpAttributeList, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                  handles, handleCount * sizeof(HANDLE), nullptr, nullptr);
    std::wstring line = WidenUtf8(commandLine);
    PROCESS_INFORMATION process{};
    const BOOL started =
        listed && CreateProcessW(fullPath.c_str(), line.data(), nullptr, nullptr, TRUE, EXTENDED_STARTUPINFO_PRESENT,
                                 nullptr, nullptr, &startup.StartupInfo, &process);
    const DWORD error = GetLastError();
    ReleaseProgram();
    if (listed) DeleteProcThreadAttributeList(startup.lpAttributeList);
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
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    exitCode = static_cast<int>(code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return Start::Ran;
  }

  // A named mutex in the global namespace, which every session sees; only whether it exists
  // counts. Windows removes it with the last handle, so a run that dies lets it go.
  RunLock LockRun(std::string& reason) override {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kRunLockName);
    if (mutex == nullptr) {
      reason = SystemReason(GetLastError());
      return RunLock::Refused;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(mutex);
      return RunLock::Busy;
    }
    if (lock_ != nullptr) CloseHandle(lock_);
    lock_ = mutex;
    return RunLock::Held;
  }

  std::optional<std::string> Variable(std::string_view name) override {
    const std::wstring wide = WidenUtf8(name);
    const DWORD n = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) return std::nullopt;
    std::wstring value(n, L'\0');
    const DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), n);
    value.resize(got < n ? got : 0);
    return NarrowToUtf8(value);
  }

  void SetVariable(std::string_view name, const std::optional<std::string>& value) override {
    SetEnvironmentVariableW(WidenUtf8(name).c_str(), value ? WidenUtf8(*value).c_str() : nullptr);
  }

  std::string UtcNow() override {
    SYSTEMTIME now{};
    GetSystemTime(&now);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02uZ", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute, now.wSecond);
    return text;
  }

  // %ProgramData%\<company>\<product>\Logs. ProgramData lets every user make folders in it, so a
  // level that is a link (a junction another user planted) is refused rather than followed.
  std::optional<std::filesystem::path> LogFolder(std::string& reason) override {
    PWSTR programData = nullptr;
    const HRESULT found = SHGetKnownFolderPath(FOLDERID_ProgramData, KF_FLAG_DONT_VERIFY, nullptr, &programData);
    if (FAILED(found) || programData == nullptr) {
      if (programData != nullptr) CoTaskMemFree(programData);
      reason = "the ProgramData folder is unknown: " + SystemReason(static_cast<DWORD>(found));
      return std::nullopt;
    }
    std::filesystem::path folder(programData);
    CoTaskMemFree(programData);
    for (const std::wstring& level : {WidenUtf8(PD_COMPANY_NAME), WidenUtf8(PD_PRODUCT_NAME), std::wstring(L"Logs")}) {
      folder /= level;
      if (!CreateDirectoryW(folder.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        reason = "\"" + NarrowToUtf8(folder.wstring()) + "\": " + SystemReason(GetLastError());
        return std::nullopt;
      }
      const DWORD attributes = GetFileAttributesW(folder.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY) ||
          (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        reason = "\"" + NarrowToUtf8(folder.wstring()) + "\" is not a folder";
        return std::nullopt;
      }
    }
    return folder;
  }

  // HKLM\SOFTWARE\<company>\<product> in the 64-bit view, where a detection rule reads it. The
  // version goes last, so that a rule never finds it before the rest.
  bool WriteRecord(const UpdateRecord& record, std::string& reason) override {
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

  std::string RecordPlace() override { return "HKLM\\" + NarrowToUtf8(RecordKey()); }

  bool RemoveRecord(std::string& reason) override {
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

  std::string Bus() override { return "I2C"; }

  std::optional<std::string> ReadSmallFile(std::string_view fileName) override {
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

  void Remove(std::string_view fileName) override {
    const std::wstring name = WidenUtf8(fileName);
    if (name == programName_) ReleaseProgram();
    DeleteFileW(name.c_str());
  }


 private:
  // The program written last, held from its writing to its start so that nobody can write,
  // rename or delete it. A program started once is let go at its start; to start it again it is
  // held anew and must still hold the bytes written. Gives its full path.
  bool HoldProgram(std::wstring& fullPath, std::string& reason) {
    if (programName_.empty()) {
      reason = "no program has been written";
      return false;
    }
    if (!Hold(reason)) return false;
    if (ProgramPath(fullPath, reason)) return true;
    ReleaseProgram();
    return false;
  }

  // Opens the program for reading with sharing for readers only, unless it is held already, and
  // makes sure it holds the bytes written.
  bool Hold(std::string& reason) {
    if (program_ != INVALID_HANDLE_VALUE) return true;
    HANDLE held = CreateFileW(programName_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (held == INVALID_HANDLE_VALUE) {
      reason = SystemReason(GetLastError());
      return false;
    }
    if (!Holds(held, programBytes_)) {
      CloseHandle(held);
      reason = "another program changed the file after it was written";
      return false;
    }
    program_ = held;
    return true;
  }

  void ReleaseProgram() {
    if (program_ != INVALID_HANDLE_VALUE) CloseHandle(program_);
    program_ = INVALID_HANDLE_VALUE;
  }

  // The program's full path, so that no search takes place.
  bool ProgramPath(std::wstring& fullPath, std::string& reason) const {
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

  static std::wstring RecordKey() { return L"SOFTWARE\\" + WidenUtf8(PD_COMPANY_NAME) + L"\\" + WidenUtf8(PD_PRODUCT_NAME); }

  static constexpr const wchar_t* kRunLockName = L"Global\\PdUpdate.Run";

  HANDLE program_ = INVALID_HANDLE_VALUE;
  std::wstring programName_;
  std::vector<unsigned char> programBytes_;
  HANDLE lock_ = nullptr;
};

}  // namespace

std::unique_ptr<LauncherSystem> MakeSystem() { return std::make_unique<Win32System>(); }

}  // namespace pd::launcher
