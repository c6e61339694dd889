/*
 * Runs a child process with its three standard streams bound to files in a private temporary
 * folder, with one RunProcess for Windows and one for POSIX. The input file is complete before the
 * child starts and the output files are read after it has ended, so there is no pipe that could
 * fill up and block either side. The folder is removed when RunProcess returns or throws, by which
 * time the output has been copied into the ProcessResult.
 */
#include "tests/support/process.h"

#include <stdexcept>

#include "tests/support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace pd::test {

#ifdef _WIN32
namespace {

std::wstring Widen(const std::string& text) {
  if (text.empty()) return {};
  // This call only measures and the second one fills. The length is passed explicitly, so n counts
  // no terminator and the result has no stray zero at its end.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), w.data(), n);
  return w;
}

// Quotes one argument so that the C run-time's command-line parser gives it back unchanged:
// backslashes are literal except before a quote, where they and the quote are escaped.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  // An empty argument has to go on to the quotes: bare, it would vanish from the command line and
  // shift the ones after it.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // One backslash before a quote becomes 1 * 2 + 1 = 3: two that read back as one, and one that
    // escapes the quote. Before other characters the count stays as it is.
    if (c == L'"') backslashes = backslashes * 2 + 1;
    line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes end up before the closing quote, so they are doubled; otherwise the last
  // one would escape that quote and the argument would run on.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE OpenInheritable(const std::filesystem::path& path, bool forWriting) {
  // TRUE makes the handle inheritable, which the child needs to use it as a standard stream.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), forWriting ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     &sa, forWriting ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

ProcessResult RunProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const std::string& input) {
  TempDir io;
  io.WriteFile("stdin", input);

  std::wstring commandLine;
  AppendQuoted(commandLine, exe.wstring());
  for (const std::string& a : args) {
    commandLine += L' ';
    AppendQuoted(commandLine, Widen(a));
  }

  HANDLE in = OpenInheritable(io / "stdin", false);
  HANDLE out = OpenInheritable(io / "stdout", true);
  HANDLE err = OpenInheritable(io / "stderr", true);
  if (in == INVALID_HANDLE_VALUE || out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) {
    throw std::runtime_error("cannot open the standard streams of a child process");
  }

  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = in;
  si.hStdOutput = out;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  const std::wstring folder = cwd.wstring();
  // CreateProcessW may write to the command line, hence the mutable buffer; the TRUE lets the
  // child inherit the stream handles.
  const BOOL started = CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      folder.c_str(), &si, &pi);
  const DWORD startError = started ? 0 : GetLastError();  // before the closings below can change it
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  if (!started) throw std::runtime_error("cannot start " + exe.string() + ": Windows error " + std::to_string(startError));

  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);

  ProcessResult result;
  result.ExitCode = static_cast<int>(code);
  result.Out = io.ReadFile("stdout");
  result.Err = io.ReadFile("stderr");
  return result;
}

#else

ProcessResult RunProcess(const std::filesystem::path& exe, const std::vector<std::string>& args,
                         const std::filesystem::path& cwd, const std::string& input) {
  TempDir io;
  const auto inPath = io / "stdin";
  const auto outPath = io / "stdout";
  const auto errPath = io / "stderr";
  io.WriteFile("stdin", input);

  std::vector<std::string> argv{exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // These pointers lead into the strings of argv, which must not change until execv has run; execv
  // finds the end by the null.
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Failures in the child come back as exit codes, not exceptions: 126 when the folder or
    // streams cannot be set up, 127 when execv fails. _exit skips destructors, so the child's copy
    // of io does not delete the folder the parent still reads.
    if (chdir(cwd.c_str()) != 0) _exit(126);
    int in = open(inPath.c_str(), O_RDONLY);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ProcessResult result;
  // A child ended by a signal has no exit status and gives -1.
  result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.Out = io.ReadFile("stdout");
  result.Err = io.ReadFile("stderr");
  return result;
}

#endif

}  // namespace pd::test
