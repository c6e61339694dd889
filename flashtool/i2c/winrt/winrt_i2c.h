// Native bus on Windows: the Windows Runtime classes of Windows.Devices.I2c, found through
// Windows.Devices.Enumeration, called through their binary interfaces (abi.h).
//
// Every runtime object comes from an activation factory, and the backend gets each factory
// from one function it is given (`ActivationFactories`): RoGetActivationFactory on the real
// system, fake runtime objects in tests.
//
// Threads: the calling thread must be in the multi-threaded apartment (MultithreadedApartment).
// The enumeration and the opening are asynchronous; the calling thread blocks on each, with no
// time limit, until its completion handler has run. The handler, on a platform thread, only
// records the outcome under the wait's lock and wakes the waiting thread. Transfers are
// synchronous calls on the calling thread.
//
// Errors: a failing call raises PlatformException with its HRESULT and the system's text for
// it. Opening an address that another connection holds (the platform answers with no device,
// or with a sharing violation) gives a null device, which the caller reports as in use.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flashtool/i2c/i2c.h"
#include "flashtool/i2c/winrt/com_object.h"

namespace pd::winrt {

// Gives the activation factory of the runtime class `className` as interface `iid` (one
// reference, the caller's), or fails with an HRESULT.
using ActivationFactories = std::function<HRESULT(const wchar_t* className, const IID& iid, void** factory)>;

// The running system's factories: RoGetActivationFactory.
HRESULT SystemActivationFactory(const wchar_t* className, const IID& iid, void** factory);

// The exception for a failed call: the code and the system's message for it (FormatMessage).
// Where the system has no text for the code: Windows' text for the COM and Windows Runtime
// codes this backend may meet, with the code ("Class not registered (0x80040154)"), otherwise
// "Unknown error 0x........".
PlatformException PlatformError(HRESULT code);

// Raises PlatformError when `hr` is a failure.
void Check(HRESULT hr);

// The property the listing asks each controller for: its friendly name.
inline constexpr const wchar_t* kFriendlyNameKey = L"System.DeviceInterface.Spb.ControllerFriendlyName";

// Joins the calling thread to the multi-threaded apartment for the object's lifetime; raises
// PlatformError when the thread is already in another apartment model.
class MultithreadedApartment {
 public:
  MultithreadedApartment();
  ~MultithreadedApartment();
  MultithreadedApartment(const MultithreadedApartment&) = delete;
  MultithreadedApartment& operator=(const MultithreadedApartment&) = delete;
};

class WinrtI2cPlatform final : public I2cPlatform {
 public:
  explicit WinrtI2cPlatform(ActivationFactories factories);

  // GetDeviceSelector (or GetDeviceSelectorFromFriendlyName with a name), then FindAllAsync
  // without extra properties: what the openers need is the controllers' ids. The friendly
  // name is the one given (empty without one).
  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override;
  // GetDeviceSelector, then FindAllAsync asking also for kFriendlyNameKey: each controller's
  // friendly name is that property when it holds a string, else empty.
  std::vector<I2cControllerInfo> ListAll() override;
  // New I2cConnectionSettings for the address with the bus speed set (sharing mode left
  // Exclusive), then FromIdAsync. The device is released when the returned object goes.
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override;

 private:
  template <class T>
  ComPtr<T> Factory(const wchar_t* className);
  std::vector<I2cControllerInfo> Enumerate(const std::optional<std::string>& friendlyName, bool withNames);

  ActivationFactories factories_;
};

}  // namespace pd::winrt
