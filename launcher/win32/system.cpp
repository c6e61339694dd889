// The launcher's system on Windows: payloads are resources of the launcher's own executable
// (string types and names, language 1028; see launcher/CMakeLists.txt), files are written and
// deleted in the current directory, and the flash tool is started with CreateProcessW by the
// full path of the file just written. Every call that takes a path takes it in UTF-16, so the
// launcher works in a folder whose name the ANSI code page cannot hold.
#include <windows.h>

#include <string>

#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/run.h"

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

    HANDLE held = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    // From here on a failure removes the file this call created, as a failed write does.
    if (held == INVALID_HANDLE_VALUE) {
      reason = SystemReason(GetLastError());
      DeleteFileW(name.c_str());
      return false;
    }
    if (!Holds(held, bytes)) {
      CloseHandle(held);
      DeleteFileW(name.c_str());
      reason = "another program changed the file after it was written";
      return false;
    }
    if (program_ != INVALID_HANDLE_VALUE) CloseHandle(program_);
    program_ = held;
    programName_ = name;
    return true;
  }

  // The tool is made suspended; only after one more look for a stop request is it let run, or
  // else ended before it has run a single instruction of its own.
  Start StartAndWait(std::string_view commandLine, std::string& reason) override {
    if (program_ == INVALID_HANDLE_VALUE) {
      reason = "no program has been written";
      return Start::Failed;
    }
    std::wstring fullPath(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(programName_.c_str(), static_cast<DWORD>(fullPath.size()), fullPath.data(), nullptr);
    if (n >= fullPath.size()) {
      fullPath.resize(n);
      n = GetFullPathNameW(programName_.c_str(), static_cast<DWORD>(fullPath.size()), fullPath.data(), nullptr);
    }
    if (n == 0 || n >= fullPath.size()) {
      reason = SystemReason(GetLastError());
      CloseHandle(program_);
      program_ = INVALID_HANDLE_VALUE;
      return Start::Failed;
    }
    fullPath.resize(n);

    // The command line as given (its first word is the program's bare name); the program itself
    // is named by its full path, so no search takes place.
    std::wstring line = WidenUtf8(commandLine);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(fullPath.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                        nullptr, nullptr, &startup, &process);
    const DWORD error = GetLastError();
    CloseHandle(program_);
    program_ = INVALID_HANDLE_VALUE;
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
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return outcome;
  }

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
    DeleteFileW(WidenUtf8(fileName).c_str());
  }

 private:
  HANDLE program_ = INVALID_HANDLE_VALUE;
  std::wstring programName_;
};

}  // namespace

std::unique_ptr<LauncherSystem> MakeSystem() { return std::make_unique<Win32System>(); }

}  // namespace pd::launcher
