// A PC of its own for each launcher a test runs. The launcher keeps its run lock, its log and the
// record of a confirmed update in fixed places of the PC, which no switch of the product moves;
// the simulated package keeps them below its simulated PC's folder instead. So a test runs it
// where those places are private:
//   POSIX: the simulated PC is the per-user one of a home of the test's (XDG_STATE_HOME), and the
//          launcher runs in a mount namespace of its own (unshare) where /var/log, /var/lib and
//          /run are that PC's folders, so that a launcher of the platform's own places (one
//          carrying a stand-in tool) finds the same PC;
//   Windows: the test's Wine prefix already is a PC of its own (its registry, its ProgramData),
//          cleared of the places an earlier test left; pd-update-sim's PC is its bench's `pc` folder.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd::test {

class LauncherPlaces {
 public:
  LauncherPlaces() {
#ifdef _WIN32
    // The prefix's record, run lock and log from earlier tests go.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, CompanyKey().c_str());
    std::error_code ec;
    std::filesystem::remove_all(CompanyFolder(), ec);
#else
    for (const char* place : {"var/log", "var/lib", "run"}) std::filesystem::create_directories(Pc() / place);
    // Other accounts may pass through to the PC (GiveTo), not write it.
    std::filesystem::permissions(root_.path(), std::filesystem::perms(0755));
#endif
  }

#ifndef _WIN32
  // Makes the PC the account's, for a launcher run as that account (its places must be its own).
  void GiveTo(uid_t account) const {
    [[maybe_unused]] int ignored = ::chown((root_ / "pd-update-sim").c_str(), account, account);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "pd-update-sim"))
      ignored = ::lchown(entry.path().c_str(), account, account);
  }
#endif

#ifdef _WIN32
  // The folder of the log and the recordings.
  static std::filesystem::path LogFolder() { return ProductFolder() / L"Logs"; }
  // The folder of the run lock (and of the log folder), and the first level of it and of the
  // record's key: what the package may make on the PC.
  static std::filesystem::path ProductFolder() { return CompanyFolder() / Wide(PD_PRODUCT_NAME); }
  static std::filesystem::path CompanyFolder() {
    wchar_t programData[MAX_PATH] = L"C:\\ProgramData";
    GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH);
    return std::filesystem::path(programData) / Wide(PD_COMPANY_NAME);
  }
  static std::wstring CompanyKey() { return L"SOFTWARE\\" + Wide(PD_COMPANY_NAME); }
  // Nothing of the package's in the PC's registry or ProgramData.
  static bool MachinePlacesUntouched() {
    HKEY key = nullptr;
    const bool registry =
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, CompanyKey().c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS;
    if (registry) RegCloseKey(key);
    return !registry && !std::filesystem::exists(CompanyFolder());
  }
  // A value of the record as `reg query` shows it ("REG_SZ    0.04"), or the query's error text.
  static std::string RecordValue(const std::string& name) {
    const std::string key = "HKLM\\SOFTWARE\\" PD_COMPANY_NAME "\\" PD_PRODUCT_NAME;
    const ProcessResult r = RunProcess("C:\\windows\\system32\\reg.exe", {"query", key, "/v", name},
                                       std::filesystem::current_path());
    const std::size_t at = r.Out.find(name + "    ");
    if (r.ExitCode != 0 || at == std::string::npos) return "(no value: exit code " + std::to_string(r.ExitCode) + ")";
    std::string value = r.Out.substr(at + name.size() + 4);
    value.erase(value.find_first_of("\r\n"));
    return value;
  }
#else
  // The simulated PC's folder, and where its /var/log, /var/lib and /run are.
  std::filesystem::path Pc() const { return root_ / "pd-update-sim" / "pc"; }
  std::filesystem::path Log() const { return Pc() / "var" / "log"; }
  std::filesystem::path Lib() const { return Pc() / "var" / "lib"; }
  std::filesystem::path Lock() const { return Pc() / "run"; }
#endif

  // The command line that runs `program` with `args` on this PC.
  std::vector<std::string> Command(const std::filesystem::path& program, const std::vector<std::string>& args) const {
#ifdef _WIN32
    std::vector<std::string> command{program.string()};
#else
    std::vector<std::string> command{"/usr/bin/unshare", "--mount", "--propagation", "private"};
    if (::geteuid() != 0) command.push_back("--map-root-user");
    command.insert(command.end(),
                   {"/bin/sh", "-c",
                    "mount --bind \"$0/var/log\" /var/log && mount --bind \"$0/var/lib\" /var/lib && "
                    "mount --bind \"$0/run\" /run && export XDG_STATE_HOME=\"$1\" && shift && exec \"$@\"",
                    Pc().string(), root_.path().string(), program.string()});
#endif
    command.insert(command.end(), args.begin(), args.end());
    return command;
  }

#ifdef _WIN32
  // Starts `program` on this PC without waiting for it, in `cwd`, its output and errors into the
  // file `output`. Gives its process handle (nullptr: it could not be started).
  HANDLE Start(const std::filesystem::path& program, const std::filesystem::path& cwd,
               const std::filesystem::path& output) const {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE out = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) return nullptr;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process{};
    std::wstring line = L"\"" + program.filename().wstring() + L"\"";
    const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        cwd.c_str(), &startup, &process);
    CloseHandle(out);
    if (!started) return nullptr;
    CloseHandle(process.hThread);
    return process.hProcess;
  }
#else
  // Starts `program` on this PC without waiting for it, as a shell starts a job: in a process
  // group of its own, in `cwd`, standard input from /dev/null, output and errors into the file
  // `output`, the stop signals at their defaults. Gives its process id (-1: it could not fork).
  pid_t Start(const std::filesystem::path& program, const std::filesystem::path& cwd,
              const std::filesystem::path& output) const {
    std::vector<std::string> command = Command(program, {});
    std::vector<char*> argv;
    for (std::string& word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      const int o = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int in = open("/dev/null", O_RDONLY);
      if (o < 0 || in < 0 || chdir(cwd.c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(o, 1);
      dup2(o, 2);
      for (int s : {SIGINT, SIGHUP, SIGTERM, SIGPIPE}) signal(s, SIG_DFL);
      execv(argv[0], argv.data());
      _exit(127);
    }
    return pid;
  }
#endif

  // Waits, at most 30 s, until the file holds `text`; false when it never did.
  static bool WaitForText(const std::filesystem::path& file, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (ReadWhole(file).find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // RunProcess for `program` on this PC.
  ProcessResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::filesystem::path& cwd, const std::string& input = {}) const {
    const std::vector<std::string> command = Command(program, args);
    return RunProcess(command[0], {command.begin() + 1, command.end()}, cwd, input);
  }

 private:
#ifdef _WIN32
  static std::wstring Wide(const char* text) {
    std::wstring wide(static_cast<std::size_t>(MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0)), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, wide.data(), static_cast<int>(wide.size()));
    wide.pop_back();
    return wide;
  }
#endif
  TempDir root_;
};

}  // namespace pd::test
