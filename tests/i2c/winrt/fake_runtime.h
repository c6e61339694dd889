// Fake Windows Runtime objects behind the backend's activation-factory seam: the I2C device
// statics, connection settings, device enumeration with property sets, asynchronous operations
// that end in the ways the platform's can, and opened devices whose transfers go to the
// simulated bus (sim/), so a whole run of the tool can go through the backend.
//
//   sim::VirtualClock clock;  sim::SimBus bus(clock);  sim::AddDefaultBench(bus);
//   FakeRuntime runtime(bus);                  // the bus's controllers, named as in the bench
//   winrt::WinrtI2cPlatform platform(runtime.Factories());
//   runtime.Completion = Completion::FromOtherThread;   // how operations end
//   runtime.OpenOutcome = Outcome::Error(0x80070020);
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "flashtool/i2c/winrt/winrt_i2c.h"
#include "sim/sim.h"

namespace pd::test {

// When an asynchronous operation tells its handler that it ended.
enum class Completion {
  BeforeHandler,    // it had ended already: the handler runs inside put_Completed
  FromOtherThread,  // a platform thread tells it after the handler is attached
};

// How an asynchronous operation ends.
struct Outcome {
  enum Kind { Completed, Failed, Canceled } kind = Completed;
  HRESULT code = S_OK;  // for Failed: the operation's error code
  static Outcome Error(std::uint32_t code) { return {Failed, static_cast<HRESULT>(code)}; }
};

// A property value of a controller's property set: a string, a boxed number, or an object that
// is not a boxed value at all.
struct FakeProperty {
  enum Kind { String, UInt32, NotAValue } kind = String;
  std::string text;
};

struct FakeController {
  std::string Id;
  // The controller's friendly name: what GetDeviceSelectorFromFriendlyName matches.
  std::string FriendlyName;
  // The value its property set holds under the friendly-name key; none: the key is missing.
  std::optional<FakeProperty> NameProperty;
};

class FakeRuntime {
 public:
  // Controllers and devices are those of `bus`; every controller has its friendly name as a
  // string property.
  explicit FakeRuntime(sim::SimBus& bus);
  ~FakeRuntime();

  // The seam the backend takes.
  winrt::ActivationFactories Factories();
  // Waits for every platform thread a fake operation started.
  void JoinThreads();

  // --- How the fake platform behaves ---
  std::vector<FakeController> Controllers;
  Completion completion = Completion::BeforeHandler;
  Outcome FindAllOutcome;
  Outcome OpenOutcome;                 // Completed: the simulated bus's device (null when held)
  HRESULT FromIdAsyncCall = S_OK;      // a failure of the FromIdAsync call itself
  HRESULT FindAllCall = S_OK;          // a failure of the FindAllAsync call itself
  HRESULT FactoryFailure = S_OK;       // every factory request fails with this
  HRESULT GetIdFailure = S_OK;         // DeviceInformation.Id fails with this

  // --- What the backend asked for ---
  std::vector<std::string> FactoryRequests;   // class names, in order
  std::vector<std::string> Selectors;         // the filters enumerations were asked with
  // Per enumeration: the extra properties asked for (iterated from the list the backend gave).
  std::vector<std::optional<std::vector<std::string>>> RequestedProperties;
  // Per FromIdAsync: the id and the settings as the settings object held them then.
  struct Opening {
    std::string Id;
    std::int32_t SlaveAddress;
    std::int32_t BusSpeed;
    std::int32_t SharingMode;
  };
  std::vector<Opening> Openings;
  // Non-partial transfer calls (Write, Read, WriteRead), which the tool must never make.
  int WholeTransferCalls = 0;

  // Fake runtime objects alive now, and opened devices alive now.
  std::atomic<int> LiveObjects{0};
  std::atomic<int> LiveDevices{0};

  // Told when an opened device goes (its last reference released), and of a failure that is
  // not the platform's (a replay that went another way), which ends its call with E_FAIL.
  std::function<void()> DeviceReleased;
  std::function<void(const std::string&)> FailureReport;

  sim::SimBus& Bus() { return bus_; }
  void Run(std::thread thread);

 private:
  sim::SimBus& bus_;
  std::mutex threadsMutex_;
  std::vector<std::thread> threads_;
};

// The text an HSTRING holds (empty for the null string).
std::wstring TextOf(HSTRING text);

}  // namespace pd::test
