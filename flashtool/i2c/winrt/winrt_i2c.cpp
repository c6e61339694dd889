/*
 * Turns synchronous calls for listing I2C controllers, opening a device and moving bytes into
 * calls on Windows Runtime interfaces. Listing and opening both take a path of activation factory,
 * asynchronous operation, Await, then a checked result, and neither keeps a factory for the next
 * call. An opened device is wrapped in an object that holds its reference and makes each transfer
 * directly on it. HRESULT failures meet in Check, which throws what PlatformError builds, so an
 * out parameter is used only after its call has succeeded. The exceptions are an address already
 * in use, which FromId returns as null, and SystemActivationFactory, which returns its HRESULT.
 */
#include "flashtool/i2c/winrt/winrt_i2c.h"

#include <roapi.h>

#include <cstdio>
#include <initializer_list>
#include <string_view>
#include <utility>

#include "flashtool/i2c/winrt/runtime_objects.h"
#include "flashtool/os/console.h"

namespace pd::winrt {
namespace {

// An HSTRING we own.
class HString {
 public:
  HString() = default;
  // The length is passed explicitly, so `text` need not end in a null. When creation fails the
  // constructor throws, and the destructor does not run.
  explicit HString(std::wstring_view text) {
    Check(WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), &handle_));
  }
  ~HString() {
    if (handle_ != nullptr) WindowsDeleteString(handle_);
  }
  HString(const HString&) = delete;
  HString& operator=(const HString&) = delete;

  HSTRING Get() const { return handle_; }
  // For an [out] HSTRING: the string the callee hands over becomes ours.
  HSTRING* Put() { return &handle_; }
  // Goes by the stored length, not by a terminator, so embedded nulls survive. A null handle is
  // the empty string and gives an empty result.
  std::string Utf8() const {
    UINT32 length = 0;
    const wchar_t* text = WindowsGetStringRawBuffer(handle_, &length);
    return NarrowToUtf8(std::wstring_view(text, length));
  }

 private:
  // Null is a valid HSTRING, the empty one. Put() does not free a string already held here, so
  // hand it out only while this is still null.
  HSTRING handle_ = nullptr;
};

// A call that reports success but hands back no object breaks its contract: an error, not a crash.
template <class T>
T* Require(const ComPtr<T>& object) {
  if (!object) throw PlatformError(E_POINTER);
  // The pointer is borrowed: it stays valid only while `object`, or another reference, keeps the
  // object alive.
  return object.Get();
}

// Awaits `operation`: its result (S_OK, possibly null), or the HRESULT it failed with.
template <class Result>
std::pair<HRESULT, ComPtr<Result>> Await(IAsyncOperation<Result>* operation) {
  ComPtr<CompletionWait<Result>> wait = Make<CompletionWait<Result>>();
  // A handler set after the operation has already finished is still called, so a fast completion
  // cannot leave the wait below hanging.
  Check(operation->lpVtbl->put_Completed(operation, wait.Get()));
  switch (wait->Wait()) {
    case Completed: {
      ComPtr<Result> result;
      // Results may be fetched only once the operation has completed, which is why this call sits
      // in this case alone.
      const HRESULT hr = operation->lpVtbl->GetResults(operation, result.GetAddressOf());
      return {hr, FAILED(hr) ? nullptr : result};
    }
    case Canceled:
      return {kCancelled, nullptr};
    // Reached for an operation that ended in error. The reason is not in the status but behind
    // IAsyncInfo, a second interface of the same object.
    default: {
      ComPtr<IAsyncInfo> info = QueryAs<IAsyncInfo>(operation);
      if (!info) return {E_NOINTERFACE, nullptr};
      HRESULT code = S_OK;
      Check(info->lpVtbl->get_ErrorCode(info.Get(), &code));
      // An operation that ended in error without saying which is still a failure (and never
      // an empty result, which would read as an address in use).
      return {FAILED(code) ? code : E_FAIL, nullptr};
    }
  }
}

// The friendly name among a controller's properties: empty when missing or not a string.
std::string FriendlyNameOf(IDeviceInformation* controller) {
  ComPtr<IMapViewStringObject> properties;
  Check(controller->lpVtbl->get_Properties(controller, properties.GetAddressOf()));
  if (!properties) return {};
  const HString key(kFriendlyNameKey);
  boolean found = false;
  Check(properties->lpVtbl->HasKey(properties.Get(), key.Get(), &found));
  // Asking first matters: Lookup fails for a missing key, and Check would turn that into an
  // exception that ends the whole listing over one nameless controller.
  if (!found) return {};
  ComPtr<IInspectableAbi> value;
  Check(properties->lpVtbl->Lookup(properties.Get(), key.Get(), value.GetAddressOf()));
  const ComPtr<IPropertyValue> boxed = QueryAs<IPropertyValue>(value.Get());
  if (!boxed) return {};
  PropertyType type = PropertyTypeEmpty;
  Check(boxed->lpVtbl->get_Type(boxed.Get(), &type));
  // GetString fails on a value of another type, so the type is tested first and a non-string
  // counts as no name.
  if (type != PropertyTypeString) return {};
  HString name;
  Check(boxed->lpVtbl->GetString(boxed.Get(), name.Put()));
  return name.Utf8();
}

// What an opened device says of itself: the controller's id, then its connection settings.
struct DeviceIdentity {
  std::string id;
  I2cConnectionSettings settings;
};

DeviceIdentity ReadIdentity(II2cDevice* d) {
  DeviceIdentity identity;
  HString id;
  Check(d->lpVtbl->get_DeviceId(d, id.Put()));
  identity.id = id.Utf8();
  ComPtr<II2cConnectionSettings> settings;
  Check(d->lpVtbl->get_ConnectionSettings(d, settings.GetAddressOf()));
  II2cConnectionSettings* s = Require(settings);
  INT32 address = 0;
  I2cBusSpeedAbi speed = StandardMode;
  I2cSharingModeAbi sharing = Exclusive;
  Check(s->lpVtbl->get_SlaveAddress(s, &address));
  Check(s->lpVtbl->get_BusSpeed(s, &speed));
  Check(s->lpVtbl->get_SharingMode(s, &sharing));
  identity.settings.SlaveAddress = static_cast<std::uint32_t>(address);
  // The number is carried over unchanged, so both speed enums must keep the same values.
  identity.settings.BusSpeed = static_cast<I2cBusSpeed>(speed);
  identity.settings.Exclusive = sharing == Exclusive;
  return identity;
}

// One slave address on one controller: an opened Windows.Devices.I2c.I2cDevice.
class WinrtI2cDevice final : public pd::I2cDevice {
 public:
  // `device` goes on by reference and is moved from only in the private constructor's initialiser.
  // ReadIdentity has finished by then, whatever order the arguments are evaluated in.
  explicit WinrtI2cDevice(ComPtr<II2cDevice> device) : WinrtI2cDevice(ReadIdentity(device.Get()), device) {}

 private:
  WinrtI2cDevice(DeviceIdentity identity, ComPtr<II2cDevice>& device)
      : pd::I2cDevice(std::move(identity.id), identity.settings), device_(std::move(device)) {}

  // A failing HRESULT throws. A transfer the platform accepted but could not complete comes back
  // normally, with its status and byte count for the caller to judge.
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in) override {
    II2cDevice* d = device_.Get();
    // A transfer of no bytes still passes a buffer: the interface takes a pointer either way.
    BYTE none = 0;
    BYTE* const outBytes = out.empty() ? &none : const_cast<BYTE*>(out.data());
    BYTE* const inBytes = in.empty() ? &none : in.data();
    const auto outLength = static_cast<UINT32>(out.size());
    const auto inLength = static_cast<UINT32>(in.size());
    I2cTransferResultAbi result{};
    switch (kind) {
      case I2cTransferKind::Write: Check(d->lpVtbl->WritePartial(d, outLength, outBytes, &result)); break;
      case I2cTransferKind::Read: Check(d->lpVtbl->ReadPartial(d, inLength, inBytes, &result)); break;
      case I2cTransferKind::WriteRead:
        Check(d->lpVtbl->WriteReadPartial(d, outLength, outBytes, inLength, inBytes, &result));
        break;
    }
    return I2cTransferResult{static_cast<I2cTransferStatus>(result.Status), result.BytesTransferred};
  }

  ComPtr<II2cDevice> device_;  // the last reference to it goes with this object
};

// Windows' texts for the codes this backend may meet, for a system whose message tables lack
// them (Wine's has none for most COM and Windows Runtime codes).
const char* KnownMessage(HRESULT code) {
  // The cast is needed because the labels exceed the range of a signed HRESULT: 0x80004001 would
  // be a narrowing conversion and would not compile.
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80004001: return "Not implemented";
    case 0x80004002: return "No such interface supported";
    case 0x80004003: return "Invalid pointer";
    case 0x80004005: return "Unspecified error";
    case 0x8000FFFF: return "Catastrophic failure";
    case 0x8000000B: return "The operation attempted to access data outside the valid range";
    case 0x8000000C: return "A concurrent or interleaved operation changed the state of the object, invalidating this operation.";
    case 0x8000000D: return "An illegal state change was requested.";
    case 0x8000000E: return "A method was called at an unexpected time.";
    case 0x80000013: return "The object has been closed.";
    case 0x80000018: return "A delegate was assigned when not allowed.";
    case 0x80040111: return "ClassFactory cannot supply requested class";
    case 0x80040154: return "Class not registered";
    case 0x800401F0: return "CoInitialize has not been called.";
    case 0x80010106: return "Cannot change thread mode after it is set.";
  }
  return nullptr;
}

}  // namespace

// Hands failures back as codes instead of throwing, as ActivationFactories expects. The name is
// needed only during the lookup and is freed whether or not that succeeds.
HRESULT SystemActivationFactory(const wchar_t* className, const IID& iid, void** factory) {
  HSTRING name = nullptr;
  HRESULT hr = WindowsCreateString(className, static_cast<UINT32>(std::wstring_view(className).size()), &name);
  if (FAILED(hr)) return hr;
  hr = RoGetActivationFactory(name, iid, factory);
  WindowsDeleteString(name);
  return hr;
}

PlatformException PlatformError(HRESULT code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence the
  // cast and the LocalFree below. IGNORE_INSERTS leaves placeholders such as %1 alone, since no
  // arguments are supplied.
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                          FORMAT_MESSAGE_IGNORE_INSERTS,
                                      nullptr, static_cast<DWORD>(code), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", text != nullptr ? length : 0);
  if (text != nullptr) LocalFree(text);
  // System messages end in a line break: "Class not registered\r\n" becomes "Class not
  // registered". A text of nothing but such characters ends up empty and takes the fallback below.
  while (!message.empty() && (message.back() == L'\r' || message.back() == L'\n' || message.back() == L' ')) {
    message.pop_back();
  }
  if (!message.empty()) return PlatformException(code, NarrowToUtf8(message));
  // The longest known text is about 100 characters and the code adds 13, so both fit. A longer
  // entry would be cut, not overrun the array.
  char named[160];
  const char* known = KnownMessage(code);
  if (known != nullptr) {
    std::snprintf(named, sizeof named, "%s (0x%08lX)", known, static_cast<unsigned long>(code));
  } else {
    std::snprintf(named, sizeof named, "Unknown error 0x%08lX", static_cast<unsigned long>(code));
  }
  return PlatformException(code, named);
}

void Check(HRESULT hr) {
  // Success codes other than S_OK, such as S_FALSE, pass.
  if (FAILED(hr)) throw PlatformError(hr);
}

// A thread already in this apartment gets S_FALSE, which passes and still needs its own
// RoUninitialize. On failure the constructor throws, so the destructor does not run and the calls
// stay balanced.
MultithreadedApartment::MultithreadedApartment() { Check(RoInitialize(RO_INIT_MULTITHREADED)); }

// Must run on the thread that constructed the object, after the runtime objects used there have
// been released.
MultithreadedApartment::~MultithreadedApartment() { RoUninitialize(); }

WinrtI2cPlatform::WinrtI2cPlatform(ActivationFactories factories) : factories_(std::move(factories)) {}

template <class T>
ComPtr<T> WinrtI2cPlatform::Factory(const wchar_t* className) {
  ComPtr<T> factory;
  // The interface id is derived from T, so the pointer written through the void** matches the
  // ComPtr's type.
  Check(factories_(className, kIid<T>, reinterpret_cast<void**>(factory.GetAddressOf())));
  Require(factory);
  return factory;
}

std::vector<I2cControllerInfo> WinrtI2cPlatform::FindAll(const std::optional<std::string>& friendlyName) {
  return Enumerate(friendlyName, false);
}

std::vector<I2cControllerInfo> WinrtI2cPlatform::ListAll() { return Enumerate(std::nullopt, true); }

// Builds a selector string, starts the query with it, waits, then copies ids and names out, so the
// returned list holds no runtime objects. One failing call or null element throws and discards the
// entries gathered so far.
std::vector<I2cControllerInfo> WinrtI2cPlatform::Enumerate(const std::optional<std::string>& friendlyName,
                                                           bool withNames) {
  const ComPtr<II2cDeviceStatics> i2c = Factory<II2cDeviceStatics>(kI2cDeviceClass);
  HString selector;
  if (friendlyName) {
    const HString name(WidenUtf8(*friendlyName));
    Check(i2c->lpVtbl->GetDeviceSelectorFromFriendlyName(i2c.Get(), name.Get(), selector.Put()));
  } else {
    Check(i2c->lpVtbl->GetDeviceSelector(i2c.Get(), selector.Put()));
  }

  const ComPtr<IDeviceInformationStatics> devices = Factory<IDeviceInformationStatics>(kDeviceInformationClass);
  ComPtr<IAsyncOperation<DeviceInformationCollection>> operation;
  if (withNames) {
    const ComPtr<StringList> keys = Make<StringList>(std::initializer_list<const wchar_t*>{kFriendlyNameKey});
    Check(devices->lpVtbl->FindAllAsyncAqsFilterAndAdditionalProperties(devices.Get(), selector.Get(), keys.Get(),
                                                                        operation.GetAddressOf()));
  } else {
    Check(devices->lpVtbl->FindAllAsyncAqsFilter(devices.Get(), selector.Get(), operation.GetAddressOf()));
  }
  const auto [hr, found] = Await(Require(operation));
  // Comes before Require, which would otherwise report a failed query as a mere null pointer and
  // lose its real code.
  Check(hr);
  DeviceInformationCollection* collection = Require(found);

  UINT32 count = 0;
  Check(collection->lpVtbl->get_Size(collection, &count));
  std::vector<I2cControllerInfo> controllers;
  for (UINT32 i = 0; i < count; ++i) {
    ComPtr<IDeviceInformation> controller;
    Check(collection->lpVtbl->GetAt(collection, i, controller.GetAddressOf()));
    IDeviceInformation* c = Require(controller);
    HString id;
    Check(c->lpVtbl->get_Id(c, id.Put()));
    std::string name;
    // Read from the properties that were requested along with the query. Without them, a filter
    // name is repeated for every match, and with neither the name stays empty.
    if (withNames) name = FriendlyNameOf(c);
    else if (friendlyName) name = *friendlyName;
    controllers.push_back({id.Utf8(), std::move(name)});
  }
  return controllers;
}

std::unique_ptr<pd::I2cDevice> WinrtI2cPlatform::FromId(const std::string& id, const I2cConnectionSettings& settings) {
  const ComPtr<II2cConnectionSettingsFactory> factory =
      Factory<II2cConnectionSettingsFactory>(kI2cConnectionSettingsClass);
  ComPtr<II2cConnectionSettings> created;
  Check(factory->lpVtbl->Create(factory.Get(), static_cast<INT32>(settings.SlaveAddress), created.GetAddressOf()));
  II2cConnectionSettings* s = Require(created);
  // Any speed other than FastMode is set as StandardMode.
  Check(s->lpVtbl->put_BusSpeed(s, settings.BusSpeed == I2cBusSpeed::FastMode ? FastMode : StandardMode));

  const ComPtr<II2cDeviceStatics> i2c = Factory<II2cDeviceStatics>(kI2cDeviceClass);
  const HString deviceId(WidenUtf8(id));
  ComPtr<IAsyncOperation<II2cDevice>> operation;
  HRESULT hr = i2c->lpVtbl->FromIdAsync(i2c.Get(), deviceId.Get(), s, operation.GetAddressOf());
  // The violation can come from the starting call as well as from the awaited outcome. Both tests
  // must precede their Check, or an address in use would be thrown as an error.
  if (hr == kSharingViolation) return nullptr;
  Check(hr);
  auto [outcome, device] = Await(Require(operation));
  // Another connection holds the address: some platforms answer with no device, some with
  // a sharing violation.
  if (outcome == kSharingViolation || (SUCCEEDED(outcome) && !device)) return nullptr;
  // Past this point `device` is not null: success without a device has already returned above.
  Check(outcome);
  // The constructor reads id and settings back from the device, so this can still throw. The
  // reference is then released with the ComPtr holding it.
  return std::make_unique<WinrtI2cDevice>(std::move(device));
}

}  // namespace pd::winrt
