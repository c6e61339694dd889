// The tool's waits and the simulated controller on the machine's own time. Run by hand on an
// idle machine (the figures are wall times):
//   build/default/bin/real_time_bench [seconds of R [simulated-bus flash tool]]
//
// 1. One pause of the run test: the 50 ms busy-wait delay on the real clock, 20 times: wall time
//    (at least 50 ms, within 1 ms of it) and CPU time against its target (under 5% of 50 ms).
// 2. The run test as a process: the simulated-bus flash tool doing R on the real clock for a
//    window of its 5000 pauses (10 s by default), stopped then; its CPU time over its wall time.
// 3. The full update as a process on the real clock: "Used Time=" and the process's wall time
//    against the modelled time, the same update's "Used Time=" on virtual time.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "flashtool/os/clock.h"
#include "flashtool/os/files.h"
#include "tests/support/test_image.h"

namespace pd::bench {
namespace {

constexpr const char* kImageName = "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin";
constexpr std::uint32_t kPauseUs = 50'000;

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double WallMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double LoadAverage() {
  double load[1] = {0};
  return getloadavg(load, 1) == 1 ? load[0] : -1;
}

// A folder with the settings the launcher brings, the firmware image and the bench file.
struct ToolFolder {
  explicit ToolFolder(const std::string& clock) {
    dir = std::filesystem::temp_directory_path() /
          ("pd-real-time-bench-" + std::to_string(::getpid()) + "-" + clock);
    std::filesystem::create_directories(dir);
    const WorkingFolder folder(dir);
    folder.Write("PDcheck.ini", "0\r\n0\r\n0");
    folder.Write("dummyByte.ini", "1");
    folder.Write("i2c-sim.ini", "[sim]\nclock = " + clock + "\n[controller I2C1]\n[device I2C1 0x40]\n");
#ifdef PD_BENCH_IMAGE
    std::filesystem::copy_file(PD_BENCH_IMAGE, dir / kImageName, std::filesystem::copy_options::overwrite_existing);
#else
    folder.Write(kImageName, test::AsText(test::PackageLikeImage()));
#endif
  }
  ~ToolFolder() { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
  double startMs = 0;
};

// The simulated-bus flash tool the figures of the process are taken of: the one of this build,
// unless another is named.
std::string gTool = PD_TOOL_SIM_EXE;

Child Start(const ToolFolder& folder, std::vector<std::string> args) {
  args.insert(args.begin(), gTool);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::exit(1);
  Child child;
  child.startMs = WallMs();
  child.pid = fork();
  if (child.pid == 0) {
    if (chdir(folder.dir.c_str()) != 0) _exit(126);
    dup2(pipeFds[1], 1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    close(pipeFds[0]);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

struct Ended {
  std::string out;
  double wallMs = 0;
  double cpuMs = 0;
};

// Waits for the child's end and takes its wall and processor time.
void Reap(const Child& child, Ended& e) {
  rusage usage{};
  int status = 0;
  wait4(child.pid, &status, 0, &usage);
  e.wallMs = WallMs() - child.startMs;
  e.cpuMs = (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
             static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3);
}

// Reads what the child prints until it ends (or until `stopAfterMs` of wall time, when it is
// stopped), and collects its resource use.
Ended Finish(Child child, double stopAfterMs = 0) {
  Ended e;
  if (stopAfterMs > 0) {
    // Its output is thrown away as it comes, so that a full pipe never stops it.
    std::thread drain([fd = child.out] {
      char buf[4096];
      while (read(fd, buf, sizeof buf) > 0) {
      }
    });
    std::this_thread::sleep_for(std::chrono::duration<double, std::milli>(stopAfterMs));
    kill(child.pid, SIGKILL);
    Reap(child, e);
    drain.join();
  } else {
    char buf[4096];
    ssize_t n;
    while ((n = read(child.out, buf, sizeof buf)) > 0) e.out.append(buf, static_cast<std::size_t>(n));
    Reap(child, e);
  }
  close(child.out);
  return e;
}

double UsedTimeSeconds(const std::string& out) {
  const std::size_t at = out.find("Used Time= ");
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + 11);
}

void OnePause() {
  RealClock clock;
  std::vector<double> wall, cpu;
  for (int i = 0; i < 20; ++i) {
    const double w = WallMs();
    const double c = ThreadCpuMs();
    clock.BusyWaitMicroseconds(kPauseUs);
    cpu.push_back(ThreadCpuMs() - c);
    wall.push_back(WallMs() - w);
  }
  std::printf("1. one 50 ms pause of the run test, 20 times: wall time min %.3f, median %.3f, max %.3f ms "
              "(target at least 50, within 1 ms); CPU time median %.3f ms, max %.3f ms = %.1f%% of the pause "
              "(target under 5%%)\n",
              *std::min_element(wall.begin(), wall.end()), Median(wall), *std::max_element(wall.begin(), wall.end()),
              Median(cpu), *std::max_element(cpu.begin(), cpu.end()), Median(cpu) / 50.0 * 100.0);
}

void RunTestShare(double seconds) {
  ToolFolder folder("real");
  const Ended e = Finish(Start(folder, {"0x40", "1", "R"}), seconds * 1000.0);
  std::printf("2. run test (R) as a process on the real clock, stopped after %.1f s: CPU time %.0f ms of %.0f ms wall "
              "time = %.1f%% (target under 5%%)\n",
              e.wallMs / 1000.0, e.cpuMs, e.wallMs, e.cpuMs / e.wallMs * 100.0);
}

void RealClockUpdate() {
  ToolFolder virtualFolder("virtual");
  const Ended modelled = Finish(Start(virtualFolder, {"0x40", "1", kImageName, "W"}));
  const double modelledS = UsedTimeSeconds(modelled.out);
  std::printf("3. full update, modelled (virtual clock): Used Time= %.3f s\n", modelledS);
  ToolFolder realFolder("real");
  for (int i = 0; i < 3; ++i) {
    const Ended e = Finish(Start(realFolder, {"0x40", "1", kImageName, "W"}));
    const double used = UsedTimeSeconds(e.out);
    std::printf("   on the real clock: Used Time= %.3f s = %.4f of the modelled time (target within 1%%); "
                "process wall time %.3f s (CPU %.0f ms)\n",
                used, used / modelledS, e.wallMs / 1000.0, e.cpuMs);
  }
}

}  // namespace
}  // namespace pd::bench

int main(int argc, char** argv) {
  using namespace pd::bench;
  const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  if (argc > 2) gTool = argv[2];
  std::printf("load average at start: %.2f on %u cores\n", LoadAverage(), std::thread::hardware_concurrency());
  OnePause();
  RunTestShare(seconds);
  RealClockUpdate();
  std::printf("load average at end: %.2f\n", LoadAverage());
  return 0;
}
