// Stands in for the flash tool in tests of the launcher. It records how it was started and keeps
// a copy of every file the launcher put beside it, then writes the verdict the test left for it:
//   stand-in.log       one line per argument ("arg <text>"), then "cwd <folder>"
//   seen/<name>        the payload files as they were while it ran
//   stand-in.verdict   when present, copied to LogResult.txt
//   seen/signals       (POSIX) the stop signals and SIGPIPE it got blocked or ignored, one per
//                      line ("blocked 2", "ignored 13"); empty when it got the defaults
// It prints "stand-in ran" and ends with exit code 3, which the launcher must not take for a
// verdict. Run for the launcher's confirmation or query (last argument F or Q) it touches no file
// and reports a controller running version 0.04. Run as "flood <bytes>" it prints that many
// bytes and ends with exit code 7.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string_view>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#endif

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);  // the same bytes as on POSIX: LF alone
#endif
  if (argc == 3 && std::string_view(argv[1]) == "flood") {
    for (long left = std::atol(argv[2]); left > 0; --left) std::putchar('x');
    return 7;
  }
  // The launcher's confirmation or query (last argument F or Q): a controller that runs the
  // image's version.
  if (argc == 5 && (std::string_view(argv[4]) == "F" || std::string_view(argv[4]) == "Q")) {
    std::printf("Image version=0.04\nRunning version=0.04\nFw 0.04 is running\n");
    return 0;
  }
  std::ofstream log("stand-in.log", std::ios::binary);
  for (int i = 0; i < argc; ++i) log << "arg " << argv[i] << "\n";
  log << "cwd " << fs::current_path().string() << "\n";

  std::error_code ec;
  fs::create_directory("seen", ec);
#ifndef _WIN32
  std::ofstream signals("seen/signals", std::ios::binary);
  sigset_t blocked;
  sigprocmask(SIG_BLOCK, nullptr, &blocked);
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGPIPE}) {
    struct sigaction action {};
    sigaction(s, nullptr, &action);
    if (sigismember(&blocked, s) == 1) signals << "blocked " << s << "\n";
    if (action.sa_handler == SIG_IGN) signals << "ignored " << s << "\n";
  }
  signals.close();
#endif

  for (const char* name : {"dummyByte.ini", "PDcheck.ini", "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "KVOZEROvu.exe"}) {
    fs::copy_file(name, fs::path("seen") / name, fs::copy_options::overwrite_existing, ec);
  }
  if (fs::exists("stand-in.verdict")) fs::copy_file("stand-in.verdict", "LogResult.txt", fs::copy_options::overwrite_existing, ec);

  std::printf("stand-in ran\n");
  return 3;
}
