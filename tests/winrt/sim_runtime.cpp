// winrt-sim-runtime.dll: a Windows Runtime component, for tests only, that serves the classes
// the flash tool activates (Windows.Devices.I2c.I2cDevice, I2cConnectionSettings and
// Windows.Devices.Enumeration.DeviceInformation) from the fake runtime objects of the unit tests
// in front of the simulated bench. Registered in a Wine prefix (register-sim-runtime), it lets
// the shipped KVOZEROvu.exe, unchanged, reach the virtual controller through the platform's own
// activation, strings and apartments.
//
// The bench is that of the process's working folder, as KVOZEROvu-sim serves it: i2c-sim.ini
// when present, else the default bench. The tool's clock is the machine's, so the bench runs on
// real time whatever its `clock` line says. The state file is written whenever an opened device
// goes, and once more when the process ends.
//
// Besides the bench, two environment variables make the runtime's own operations fail, each
// with the HRESULT it holds (0x...): PD_SIM_RUNTIME_ENUMERATION_ERROR (the enumeration ends in
// error) and PD_SIM_RUNTIME_OPEN_ERROR (the opening ends in error).
//
// A bench that cannot be set up fails every activation with ERROR_INVALID_DATA as an HRESULT,
// and its reason goes to the standard error stream.
#include <windows.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "flashtool/os/files.h"
#include "sim/sim.h"
#include "tests/i2c/winrt/fake_runtime.h"

namespace pd::test {
namespace {

constexpr HRESULT kBenchUnreadable = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

void Tell(const std::string& text) {
  const std::string line = "winrt-sim-runtime: " + text + "\n";
  DWORD written = 0;
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
}

// An HRESULT from the environment, written as a number (0x80070005); none when unset.
std::optional<HRESULT> CodeFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return static_cast<HRESULT>(std::strtoul(value, nullptr, 0));
}

// The bench and the fake runtime in front of it, made at the first activation and kept for the
// life of the process (the component is never unloaded).
struct SimRuntime {
  std::unique_ptr<sim::SimBench> bench;
  std::unique_ptr<FakeRuntime> runtime;

  void SaveState() {
    try {
      bench->SaveState();
    } catch (const std::exception& e) {
      Tell(e.what());
    }
  }
};

std::mutex gMutex;
SimRuntime* gRuntime = nullptr;  // made once, never freed: the process may still call it at its end
HRESULT gFailure = S_OK;

// The process's runtime, made at the first call; null with the HRESULT when it cannot be.
SimRuntime* Runtime(HRESULT& failure) {
  std::lock_guard<std::mutex> lock(gMutex);
  if (gRuntime != nullptr || FAILED(gFailure)) {
    failure = gFailure;
    return gRuntime;
  }
  try {
    auto made = std::make_unique<SimRuntime>();
    made->bench = sim::LoadBench(WorkingFolder(), sim::ClockMode::Real);
    made->runtime = std::make_unique<FakeRuntime>(made->bench->Bus());
    FakeRuntime& runtime = *made->runtime;
    // As the platform's operations end: on a thread of their own.
    runtime.completion = Completion::FromOtherThread;
    if (const auto code = CodeFromEnvironment("PD_SIM_RUNTIME_ENUMERATION_ERROR")) {
      runtime.FindAllOutcome = Outcome::Error(static_cast<std::uint32_t>(*code));
    }
    if (const auto code = CodeFromEnvironment("PD_SIM_RUNTIME_OPEN_ERROR")) {
      runtime.OpenOutcome = Outcome::Error(static_cast<std::uint32_t>(*code));
    }
    SimRuntime* self = made.get();
    runtime.DeviceReleased = [self] { self->SaveState(); };
    runtime.FailureReport = [](const std::string& what) { Tell(what); };
    gRuntime = made.release();
  } catch (const sim::BenchError& e) {
    Tell(e.what());
    gFailure = kBenchUnreadable;
  } catch (const std::bad_alloc&) {
    gFailure = E_OUTOFMEMORY;
  } catch (const std::exception& e) {
    Tell(e.what());
    gFailure = E_FAIL;
  }
  failure = gFailure;
  return gRuntime;
}

}  // namespace
}  // namespace pd::test

// What the platform's activation calls for a class registered to this component: the class's
// factory object, one reference the caller's.
extern "C" __declspec(dllexport) HRESULT WINAPI DllGetActivationFactory(HSTRING classId,
                                                                       pd::winrt::IActivationFactoryAbi** factory) {
  if (factory == nullptr) return E_POINTER;
  *factory = nullptr;
  return pd::winrt::Guarded([&]() -> HRESULT {
    HRESULT failure = S_OK;
    pd::test::SimRuntime* sim = pd::test::Runtime(failure);
    if (sim == nullptr) return failure;
    const std::wstring name = pd::test::TextOf(classId);
    return sim->runtime->Factories()(name.c_str(), pd::winrt::kIid<pd::winrt::IActivationFactoryAbi>,
                                     reinterpret_cast<void**>(factory));
  });
}

// Whether the component may be unloaded: never (its bench lives as long as the process).
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  // The process ends: the bench's state as the last opening left it, also when none was opened.
  if (reason == DLL_PROCESS_DETACH && pd::test::gRuntime != nullptr) pd::test::gRuntime->SaveState();
  return TRUE;
}
