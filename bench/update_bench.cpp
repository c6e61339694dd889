// The full update on the virtual PD controller, on virtual time.
//
// - ToolUpdate: UpdateFlash of the package's image against the default bench (400 kHz).
// - Replay: the transfers and delays of that same update, recorded once, sent straight to a
//   fresh device of the same bench: the bus and model cost without the tool.
// - ToolUpdateRecorded: ToolUpdate with every transfer recorded into a transcript file, as the
//   flash tool does when KVOZEROVU_RECORD names one.
// After the runs it prints the figures the update is held to: the tool's CPU time over the
// replay's, and one update with the device model under a second of CPU time; the modelled time
// against the bus time of the update's transfers plus its delays computed from the sequence, and
// the peak memory (heap during one update in this process, and the maximum resident size of the
// simulated-bus flash tool doing W as a process).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "flashtool/controller/operations.h"
#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/recording.h"
#include "sim/sim.h"
#include "tests/support/fake_clock.h"
#include "tests/support/test_image.h"

// Heap in use and its high-water mark, for the whole process.
namespace {
std::atomic<std::size_t> gHeapNow{0};
std::atomic<std::size_t> gHeapPeak{0};

void* Allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (!p) throw std::bad_alloc();
  const std::size_t now = gHeapNow += malloc_usable_size(p);
  std::size_t peak = gHeapPeak.load();
  while (now > peak && !gHeapPeak.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void Release(void* p) {
  if (!p) return;
  gHeapNow -= malloc_usable_size(p);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }

namespace pd::bench {
namespace {

constexpr const char* kImageName = "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin";

class DiscardingConsole final : public Console {
 public:
  void Write(Stream, std::string_view) override {}
  bool ReadLine(std::string&, std::size_t) override { return false; }
  bool InputFailed() override { return false; }
};

// One step of a recorded update: a transfer or a delay.
struct Step {
  enum Kind { Write, WriteRead, Sleep, Wait } kind;
  std::vector<std::uint8_t> out;
  std::size_t readCount = 0;
  std::uint32_t delay = 0;
};

class RecordingDevice final : public I2cDevice {
 public:
  RecordingDevice(I2cDevice& inner, std::vector<Step>& steps)
      : I2cDevice(inner.DeviceId(), inner.ConnectionSettings()), inner_(inner), steps_(steps) {}

 private:
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out, std::span<std::uint8_t> in) override {
    steps_.push_back(Step{kind == I2cTransferKind::Write ? Step::Write : Step::WriteRead,
                          std::vector<std::uint8_t>(out.begin(), out.end()), in.size(), 0});
    return inner_.Transfer(kind, out, in);
  }
  I2cDevice& inner_;
  std::vector<Step>& steps_;
};

// The default bench of the simulated-bus tool, with its device opened at 400 kHz.
struct SimBench {
  SimBench() {
    sim::AddDefaultBench(bus);
    bus.KeepTranscript(false);
    device = OpenDevice(bus, 0x40, true);
  }
  sim::VirtualClock clock;
  sim::SimBus bus{clock};
  std::unique_ptr<I2cDevice> device;
};

struct Shared {
  FirmwareBuffer firmware;
  std::vector<Step> steps;
  std::uint64_t modelledNs = 0;
  std::string verdict;
};

Shared& Data() {
  static Shared shared;
  return shared;
}

std::filesystem::path ImageFolder() {
  static const std::filesystem::path folder = [] {
    auto dir = std::filesystem::temp_directory_path() / ("pd-update-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
#ifdef PD_BENCH_IMAGE
    std::filesystem::copy_file(PD_BENCH_IMAGE, dir / kImageName, std::filesystem::copy_options::overwrite_existing);
#else
    const std::string bytes = test::AsText(test::PackageLikeImage());
    WorkingFolder(dir).Write(kImageName, bytes);
#endif
    return dir;
  }();
  return folder;
}

// A run as the entry hands it to the update: settings loaded (the launcher's dummy byte), image
// read. Building it is not part of the update.
struct ToolRun {
  ToolRun(SimBench& bench, Clock& clock, Console& console, const WorkingFolder& folder)
      : env{console, clock, bench.bus, folder}, run(env) {
    run.settings.DummyByte = 0xFF;
    run.firmware = Data().firmware;
  }
  Environment env;
  RunContext run;
};

void RunTool(SimBench& bench, I2cDevice& device, Clock& clock, Console& console, const WorkingFolder& folder) {
  ToolRun tool(bench, clock, console, folder);
  UpdateFlash(device, tool.run);
}

void Prepare() {
  Shared& d = Data();
  DiscardingConsole console;
  const WorkingFolder folder(ImageFolder());
  if (!ReadFirmwareImage(folder, kImageName, d.firmware, console)) {
    std::fprintf(stderr, "cannot read the image\n");
    std::exit(1);
  }
  SimBench bench;
  RecordingDevice device(*bench.device, d.steps);
  // The delays recorded in turn with the transfers, and passed on to the bench's clock.
  test::FakeClock clock;
  clock.onDelay = [&](const test::FakeClock::Delay& delay) {
    const bool sleep = delay.kind == test::FakeClock::Delay::Sleep;
    d.steps.push_back(Step{sleep ? Step::Sleep : Step::Wait, {}, 0, delay.amount});
    if (sleep) {
      bench.clock.SleepMilliseconds(delay.amount);
    } else {
      bench.clock.BusyWaitMicroseconds(delay.amount);
    }
  };
  RunTool(bench, device, clock, console, folder);
  d.modelledNs = bench.clock.NowNanoseconds();
  d.verdict = folder.Read("LogResult.txt", 64).value_or("<none>");
}

// The bench's device recording into a fresh transcript file, as KVOZEROVU_RECORD asks.
void Record(SimBench& bench) {
  const std::filesystem::path file = ImageFolder() / "wire.log";
  std::filesystem::remove(file);
  std::shared_ptr<TranscriptFile> sink = TranscriptFile::Open(file);
  bench.device = std::make_unique<::pd::RecordingDevice>(std::move(bench.device), bench.clock, std::move(sink));
}

// UpdateFlash on a fresh bench each time, only the update itself timed.
void TimeUpdates(benchmark::State& state, bool recorded) {
  DiscardingConsole console;
  const WorkingFolder folder(ImageFolder());
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<SimBench>();
    if (recorded) Record(*bench);
    ToolRun tool(*bench, bench->clock, console, folder);
    state.ResumeTiming();
    UpdateFlash(*bench->device, tool.run);
    state.PauseTiming();
    if (!recorded) state.counters["modelled_ms"] = static_cast<double>(bench->clock.NowNanoseconds()) / 1e6;
    bench.reset();
    state.ResumeTiming();
  }
}

void ToolUpdate(benchmark::State& state) { TimeUpdates(state, false); }
void ToolUpdateRecorded(benchmark::State& state) { TimeUpdates(state, true); }

void RunReplay(SimBench& bench) {
  std::array<std::uint8_t, 256> in{};
  I2cDevice& device = *bench.device;
  for (const Step& s : Data().steps) {
    switch (s.kind) {
      case Step::Write: device.WritePartial(s.out); break;
      case Step::WriteRead: device.WriteReadPartial(s.out, std::span(in).first(s.readCount)); break;
      case Step::Sleep: bench.clock.SleepMilliseconds(s.delay); break;
      case Step::Wait: bench.clock.BusyWaitMicroseconds(s.delay); break;
    }
  }
  benchmark::DoNotOptimize(in);
}

void Replay(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto bench = std::make_unique<SimBench>();
    state.ResumeTiming();
    RunReplay(*bench);
    state.PauseTiming();
    state.counters["modelled_ms"] = static_cast<double>(bench->clock.NowNanoseconds()) / 1e6;
    bench.reset();
    state.ResumeTiming();
  }
}

BENCHMARK(ToolUpdate)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(Replay)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(ToolUpdateRecorded)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// Bus time at 400 kHz of the update's transfers as the sequence gives them, plus its delays.
// Only the number of busy reads during the erase is the controller's to decide; it is taken from
// the recorded run.
struct Expected {
  std::uint64_t ns = 0;
  std::size_t transfers = 0;
};
Expected SequenceTime(int blocks, std::size_t busyPolls) {
  constexpr std::uint64_t kPeriodNs = 2'500;
  Expected e;
  auto write = [&](std::size_t w) { e.ns += (1 + 9 * (1 + w) + 1) * kPeriodNs; ++e.transfers; };
  auto writeRead = [&](std::size_t w, std::size_t r) { e.ns += (1 + 9 * (1 + w) + 1 + 9 * (1 + r) + 1) * kPeriodNs; ++e.transfers; };
  auto delayUs = [&](std::uint64_t us) { e.ns += us * 1'000; };
  auto prepare = [&] { write(4); write(4); delayUs(500); writeRead(2, 1); };
  auto finish = [&] { write(4); write(4); writeRead(2, 1); };
  write(4); write(3); delayUs(5'000);  // TCPC exit
  writeRead(2, 4);                     // chip id
  write(4);                            // flash mode
  prepare(); write(4);                 // erase
  for (std::size_t i = 0; i < busyPolls; ++i) writeRead(2, 1);
  finish();
  for (int page = 0; page < blocks * 4; ++page) {  // program (2-byte address form)
    prepare(); write(4); write(4); write(130); write(130); finish();
  }
  for (int page = 0; page < blocks * 4; ++page) {  // verify
    write(4); write(4); delayUs(500); writeRead(2, 256);
  }
  prepare(); write(4); write(4); write(18); finish();  // signature
  write(4);                                            // leave flash mode
  writeRead(2, 1); write(3); write(3);                 // reset
  return e;
}

struct PeakRss {
  long update_kb = -1;
  long idle_kb = -1;
};

#ifndef _WIN32
// Maximum resident size of the simulated-bus tool run with `args` in the image folder.
long ChildMaxRssKb(const std::vector<std::string>& args) {
  std::vector<std::string> argv{PD_TOOL_SIM_EXE};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  const std::string cwd = ImageFolder().string();
  const pid_t pid = fork();
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(126);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status)) return -1;
  return usage.ru_maxrss;
}
#endif

double ThreadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Tool and replay in turn, each on a fresh bench, so that a change in the machine's load meets
// both alike; medians of the thread's CPU time.
struct CpuFigures {
  double tool = 0;
  double replay = 0;
  double verdictFile = 0;  // one write of LogResult.txt, the file system's share of the tool's time
  double recorded = 0;     // the tool recording every transfer into a file
};

CpuFigures InterleavedCpuMs(int rounds) {
  std::vector<double> tool, replay, verdict, recorded;
  DiscardingConsole console;
  const WorkingFolder folder(ImageFolder());
  for (int i = 0; i < rounds; ++i) {
    for (int which = 0; which < 3; ++which) {
      // Tool, replay and recorded tool, in an order that turns each round.
      const int kind = (which + i) % 3;
      SimBench bench;
      if (kind == 2) Record(bench);
      ToolRun prepared(bench, bench.clock, console, folder);
      const double start = ThreadCpuMs();
      if (kind == 1) {
        RunReplay(bench);
      } else {
        UpdateFlash(*bench.device, prepared.run);
      }
      (kind == 0 ? tool : kind == 1 ? replay : recorded).push_back(ThreadCpuMs() - start);
    }
    const double start = ThreadCpuMs();
    folder.Write("LogResult.txt", "PASS\r\n");
    verdict.push_back(ThreadCpuMs() - start);
  }
  auto median = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  return {median(tool), median(replay), median(verdict), median(recorded)};
}

}  // namespace
}  // namespace pd::bench

int main(int argc, char** argv) {
  using namespace pd::bench;
  Prepare();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();

  const Shared& d = Data();
  std::printf("\nimage: %d bytes padded, %d blocks; verdict file %s\n", d.firmware.PaddedLength(),
              d.firmware.BlockCount(), d.verdict == "PASS\r\n" ? "PASS" : d.verdict.c_str());

  const CpuFigures cpu = InterleavedCpuMs(400);
  std::printf("1. CPU time, medians of 400 interleaved runs: tool %.3f ms, replay %.3f ms: the tool adds %.1f%% "
              "(target at most 50%%); writing LogResult.txt alone takes %.3f ms of it\n",
              cpu.tool, cpu.replay, (cpu.tool - cpu.replay) / cpu.replay * 100.0, cpu.verdictFile);
  std::printf("   one update of the %d-block image, tool and device model together: %.3f ms of CPU time "
              "(target under 1 s)\n",
              d.firmware.BlockCount(), cpu.tool);
  const Shared& shared = Data();
  std::printf("   recording every transfer into a file (KVOZEROVU_RECORD): tool %.3f ms, %.3f ms more than without; "
              "that is %.2f%% of the %.0f ms the update takes on the wire\n",
              cpu.recorded, cpu.recorded - cpu.tool,
              (cpu.recorded - cpu.tool) / (static_cast<double>(shared.modelledNs) / 1e6) * 100.0,
              static_cast<double>(shared.modelledNs) / 1e6);

  std::size_t busyPolls = 0;
  std::size_t transfers = 0;
  for (std::size_t i = 0; i < d.steps.size(); ++i) {
    const Step& s = d.steps[i];
    if (s.kind == Step::Write || s.kind == Step::WriteRead) ++transfers;
    if (s.kind == Step::WriteRead && s.out == std::vector<std::uint8_t>{0xFF, 0xFF}) ++busyPolls;
  }
  const Expected e = SequenceTime(d.firmware.BlockCount(), busyPolls);
  std::printf("2. modelled time at 400 kHz %.4f ms; bus time of the sequence's %zu transfers plus its delays %.4f ms "
              "(difference %lld ns; the tool made %zu transfers, %zu of them busy reads)\n",
              static_cast<double>(d.modelledNs) / 1e6, e.transfers, static_cast<double>(e.ns) / 1e6,
              static_cast<long long>(d.modelledNs) - static_cast<long long>(e.ns), transfers, busyPolls);
  std::printf("   Used Time= %f s\n", static_cast<double>(static_cast<float>(d.modelledNs / 1'000'000) * 0.001f));

  // Heap high-water mark of one update (tool and device model together) above what was in use.
  {
    auto bench = std::make_unique<SimBench>();
    DiscardingConsole console;
    const std::size_t before = gHeapNow.load();
    gHeapPeak = before;
    RunTool(*bench, *bench->device, bench->clock, console, pd::WorkingFolder(ImageFolder()));
    std::printf("3. heap during one update (tool and device model): peak %.1f KiB above the %.1f KiB in use before\n",
                static_cast<double>(gHeapPeak.load() - before) / 1024.0, static_cast<double>(before) / 1024.0);
  }
#ifndef _WIN32
  const long updateKb = ChildMaxRssKb({"0x40", "1", kImageName, "W"});
  const long idleKb = ChildMaxRssKb({"-h"});
  std::printf("   simulated-bus flash tool as a process: max resident %.2f MiB doing W (%.2f MiB printing its usage)"
              " (target under 8 MiB)\n",
              static_cast<double>(updateKb) / 1024.0, static_cast<double>(idleKb) / 1024.0);
#endif
  std::filesystem::remove_all(ImageFolder());
  benchmark::Shutdown();
  return 0;
}
