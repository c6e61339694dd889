/*
 * Plays the Windows Runtime's I2C and device enumeration classes in process, through hand-filled
 * vtables, with a simulated bus behind them. A call starts at the function from
 * FakeRuntime::Factories, which makes a class's factory object; its methods return a
 * FakeOperation, which notifies the completion handler and then gives out a collection or an
 * opened device. The objects share one FakeRuntime by reference: they take the prepared outcomes
 * from it, log calls in it and count themselves there, so it has to outlive them. Completion
 * threads are collected in it too and are joined by JoinThreads, at the latest in the destructor.
 */
#include "tests/i2c/winrt/fake_runtime.h"

#include <memory>
#include <string_view>
#include <utility>

#include "flashtool/os/console.h"

namespace pd::test {

using namespace pd::winrt;

// Copies by length and not up to a terminator, so embedded zero characters survive. A null HSTRING
// is the runtime's empty string and yields an empty result.
std::wstring TextOf(HSTRING text) {
  UINT32 length = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(text, &length);
  return std::wstring(raw, length);
}

namespace {

// The answer of GetResults when the operation did not complete successfully.
constexpr HRESULT kIllegalMethodCall = static_cast<HRESULT>(0x8000000E);
// The answer to a second put_Completed on the same operation.
constexpr HRESULT kIllegalDelegateAssignment = static_cast<HRESULT>(0x80000018);

std::string Utf8(HSTRING text) { return NarrowToUtf8(TextOf(text)); }

// The caller owns the new string and releases it with WindowsDeleteString. The length passed on is
// that of the widened text, since the UTF-8 byte count differs as soon as a character is not
// ASCII.
HRESULT Give(std::string_view utf8, HSTRING* out) {
  if (out == nullptr) return E_POINTER;
  const std::wstring wide = WidenUtf8(utf8);
  return WindowsCreateString(wide.c_str(), static_cast<UINT32>(wide.size()), out);
}

// Hands `object` over through an [out] pointer with a reference of its own.
template <class T, class U>
HRESULT Give(const ComPtr<U>& object, T** out) {
  if (out == nullptr) return E_POINTER;
  *out = object.Get();
  // An empty pointer is a valid result: the caller then gets null together with S_OK. An open that
  // completes without finding a device is reported this way.
  if (*out != nullptr) (*out)->AddRef();
  return S_OK;
}

// The argument types are deduced from the vtable member being filled, so this one template fits
// slots of any parameter list. A caller that strays into an unsupported method gets an error code
// instead of a jump through an empty slot.
template <class... Args>
HRESULT STDMETHODCALLTYPE NotImplemented(Args...) {
  return E_NOTIMPL;
}

// Keeps the runtime's count of live fake objects.
struct Counted {
  explicit Counted(FakeRuntime& runtime) : runtime(runtime) { ++runtime.LiveObjects; }
  ~Counted() { --runtime.LiveObjects; }
  // A copy would lower the count in its destructor without having raised it.
  Counted(const Counted&) = delete;
  FakeRuntime& runtime;
};

// The friendly name is given out under this key alone, and FindAll compares the requested keys
// with it exactly.
constexpr const char* kFriendlyNameKeyUtf8 = "System.DeviceInterface.Spb.ControllerFriendlyName";

// The selectors the fake I2C statics give and the fake enumeration understands.
constexpr std::string_view kAllControllers = "fake-i2c:*";
// A prefix that the controller's name follows directly. GetDeviceSelectorFromFriendlyName appends
// the name and FindAll cuts the same 14 characters off again, so both must use this constant.
constexpr std::string_view kNamedController = "fake-i2c:name=";

// An asynchronous operation whose outcome is fixed when it is made: it never reports that it is
// still running, and what varies is when the handler hears of it. It is one object with two
// interfaces, so status and error code can be queried on the same operation that gives the
// results.
template <class Result>
class FakeOperation final : public Implements<FakeOperation<Result>, IAsyncOperation<Result>, IAsyncInfo> {
  using Base = Implements<FakeOperation<Result>, IAsyncOperation<Result>, IAsyncInfo>;
  using Operation = IAsyncOperation<Result>;
  using Handler = AsyncOperationCompletedHandler<Result>;

 public:
  FakeOperation(FakeRuntime& runtime, Outcome outcome, ComPtr<Result> result)
      : counted_(runtime), outcome_(outcome), result_(std::move(result)) {
    // Each interface base has its own vtable pointer, and the cast selects which one is set. Both
    // have to be in place before the object is handed out.
    static_cast<Operation*>(this)->lpVtbl = &kOperationVtbl;
    static_cast<IAsyncInfo*>(this)->lpVtbl = &kInfoVtbl;
  }

 private:
  AsyncStatus Status() const {
    switch (outcome_.kind) {
      case Outcome::Completed: return Completed;
      case Outcome::Canceled: return Canceled;
      case Outcome::Failed: return Error;
    }
    // Reached if the kind holds none of the three values; such an outcome counts as an error.
    return Error;
  }

  // Accepts one handler and delivers the outcome to it, either inside this call or from a thread,
  // depending on the runtime's completion setting. The two ways let a caller be tried with a
  // handler that runs before put_Completed has returned and with one that runs concurrently.
  static HRESULT STDMETHODCALLTYPE PutCompleted(Operation* self, Handler* handler) {
    FakeOperation& me = Base::Self(self);
    if (handler == nullptr) return E_POINTER;
    if (me.handler_) return kIllegalDelegateAssignment;
    // Stored before the handler is invoked, so that a second assignment made from inside the
    // handler is already refused.
    me.handler_ = handler;
    if (me.counted_.runtime.completion == Completion::BeforeHandler) {
      // Runs on the caller's own thread, and the handler's result becomes the result of
      // put_Completed. A caller holding a non-recursive lock that its handler also takes would
      // block here.
      return handler->lpVtbl->Invoke(handler, self, me.Status());
    }
    // Starting a thread can throw, and an exception must not cross the binary interface, hence the
    // Guarded wrapper.
    return Guarded([&] {
      // The thread captures smart pointers and not raw ones, because the caller may let go of the
      // operation and the handler before the thread gets to run.
      ComPtr<FakeOperation> operation(&me);
      ComPtr<Handler> notify(handler);
      const AsyncStatus status = me.Status();
      // The thread goes to the runtime to be joined later instead of being detached. Nobody waits
      // for the handler's HRESULT here, so it is dropped.
      me.counted_.runtime.Run(std::thread([operation, notify, status] {
        notify->lpVtbl->Invoke(notify.Get(), operation.Get(), status);
      }));
      return S_OK;
    });
  }
  // Before a handler has been set this gives null and S_OK.
  static HRESULT STDMETHODCALLTYPE GetCompleted(Operation* self, Handler** handler) {
    return Give(Base::Self(self).handler_, handler);
  }
  static HRESULT STDMETHODCALLTYPE GetResults(Operation* self, Result** results) {
    FakeOperation& me = Base::Self(self);
    // A canceled or failed operation gives no result, even if one was passed to the constructor,
    // as FindAll does whatever the outcome. After completion the call may be repeated, and each
    // call adds a reference for its caller.
    if (me.outcome_.kind != Outcome::Completed) return kIllegalMethodCall;
    return Give(me.result_, results);
  }
  // Every operation has the same id, so ids cannot be used to tell two of them apart.
  static HRESULT STDMETHODCALLTYPE GetId(IAsyncInfo*, UINT32* id) {
    *id = 1;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetStatus(IAsyncInfo* self, AsyncStatus* status) {
    *status = Base::Self(self).Status();
    return S_OK;
  }
  // The operation's failure travels through the pointer, while the call itself succeeds. A caller
  // has to look at both.
  static HRESULT STDMETHODCALLTYPE GetErrorCode(IAsyncInfo* self, HRESULT* code) {
    *code = Base::Self(self).outcome_.code;
    return S_OK;
  }
  // Fills both Cancel and Close. Canceling does not change the status; a canceled operation comes
  // from an Outcome of that kind.
  static HRESULT STDMETHODCALLTYPE Nothing(IAsyncInfo*) { return S_OK; }

  // Entries are positional and must follow the member order of the struct. The template keyword is
  // needed because Base depends on Result.
  static constexpr IAsyncOperationVtbl<Result> kOperationVtbl{
      Base::template Unknown<Operation>(), Base::template Inspectable<Operation>(), &PutCompleted, &GetCompleted,
      &GetResults};
  static constexpr IAsyncInfoVtbl kInfoVtbl{Base::template Unknown<IAsyncInfo>(), Base::template Inspectable<IAsyncInfo>(),
                                            &GetId, &GetStatus, &GetErrorCode, &Nothing, &Nothing};

  // Declared first and so destroyed last: the live count drops after the handler and the result
  // have been let go.
  Counted counted_;
  Outcome outcome_;
  ComPtr<Result> result_;
  ComPtr<Handler> handler_;
};

class FakePropertyValue final : public Implements<FakePropertyValue, IPropertyValue> {
 public:
  FakePropertyValue(FakeRuntime& runtime, FakeProperty value) : counted_(runtime), value_(std::move(value)) {
    lpVtbl = &kVtbl;
  }

 private:
  // Each kind other than String reports itself as a UInt32. NotAValue does not get here, since
  // FakeDeviceInformation puts a different object in its place.
  static HRESULT STDMETHODCALLTYPE GetType(IPropertyValue* self, PropertyType* type) {
    *type = Self(self).value_.kind == FakeProperty::String ? PropertyTypeString : PropertyTypeUInt32;
    return S_OK;
  }
  // Asking for the wrong type fails with the code for an invalid argument and leaves the output
  // untouched. The number itself is arbitrary; what matters is that the property is not a string.
  static HRESULT STDMETHODCALLTYPE GetUInt32(IPropertyValue* self, UINT32* value) {
    if (Self(self).value_.kind != FakeProperty::UInt32) return static_cast<HRESULT>(0x80070057);
    *value = 7;
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE GetString(IPropertyValue* self, HSTRING* value) {
    if (Self(self).value_.kind != FakeProperty::String) return static_cast<HRESULT>(0x80070057);
    return Give(Self(self).value_.text, value);
  }

  // The numbers on the right are slots. Five stubs after get_Type bring GetUInt32 to 12 and six
  // more bring GetString to 19; one stub too few would move each getter behind it.
  static constexpr IPropertyValueVtbl kVtbl{Unknown<IPropertyValue>(), Inspectable<IPropertyValue>(),
                                            &GetType,        // 6
                                            &NotImplemented, &NotImplemented, &NotImplemented, &NotImplemented,
                                            &NotImplemented,  // 7-11
                                            &GetUInt32,       // 12
                                            &NotImplemented, &NotImplemented, &NotImplemented, &NotImplemented,
                                            &NotImplemented, &NotImplemented,  // 13-18
                                            &GetString,                        // 19
                                            &NotImplemented};                  // 20

  Counted counted_;
  FakeProperty value_;
};

class FakePropertyMap final : public Implements<FakePropertyMap, IMapViewStringObject> {
 public:
  explicit FakePropertyMap(FakeRuntime& runtime) : counted_(runtime) { lpVtbl = &kVtbl; }
  // Filled by FakeDeviceInformation before the map is handed out. Keys are not checked for
  // duplicates, and a lookup takes the first match.
  std::vector<std::pair<std::string, ComPtr<IInspectableAbi>>> entries;

 private:
  // Returns a pointer into the entries, which keeps a missing key (null) distinct from a stored
  // empty value. It is valid until the vector changes.
  const ComPtr<IInspectableAbi>* Find(HSTRING key) const {
    for (const auto& [name, value] : entries) {
      if (name == Utf8(key)) return std::addressof(value);
    }
    return nullptr;
  }
  static HRESULT STDMETHODCALLTYPE Lookup(IMapViewStringObject* self, HSTRING key, IInspectableAbi** value) {
    const ComPtr<IInspectableAbi>* found = Self(self).Find(key);
    // A missing key is an error and not a null value, so a caller has to ask HasKey first or
    // handle this code.
    if (found == nullptr) return kOutOfBounds;
    return Give(*found, value);
  }
  static HRESULT STDMETHODCALLTYPE GetSize(IMapViewStringObject* self, UINT32* size) {
    *size = static_cast<UINT32>(Self(self).entries.size());
    return S_OK;
  }
  static HRESULT STDMETHODCALLTYPE HasKey(IMapViewStringObject* self, HSTRING key, boolean* found) {
    *found = Self(self).Find(key) != nullptr;
    return S_OK;
  }

  static constexpr IMapViewStringObjectVtbl kVtbl{Unknown<IMapViewStringObject>(), Inspectable<IMapViewStringObject>(),
                                                  &Lookup, &GetSize, &HasKey, &NotImplemented};
  Counted counted_;
};

class FakeDeviceInformation final : public Implements<FakeDeviceInformation, IDeviceInformation> {
 public:
  static constexpr const wchar_t* kRuntimeClassName = L"Windows.Devices.Enumeration.DeviceInformation";

  // Its property set holds the friendly name only when the enumeration asked for it, as the
  // platform's does.
  FakeDeviceInformation(FakeRuntime& runtime, const FakeController& controller, bool withName)
      : counted_(runtime), id_(controller.Id), properties_(Make<FakePropertyMap>(runtime)) {
    lpVtbl = &kVtbl;
    // Gives three situations for a reader of the name: no entry at all if it was not asked for or
    // the controller has no such property, an entry of the wrong nature, or an ordinary value.
    if (withName && controller.NameProperty) {
      ComPtr<IInspectableAbi> value;
      if (controller.NameProperty->kind == FakeProperty::NotAValue) {
        // A property map serves as the odd value: it is an inspectable object, but its class does
        // not implement IPropertyValue.
        value = QueryAs<IInspectableAbi>(Make<FakePropertyMap>(runtime).Get());
      } else {
        value = QueryAs<IInspectableAbi>(Make<FakePropertyValue>(runtime, *controller.NameProperty).Get());
      }
      properties_->entries.emplace_back(kFriendlyNameKeyUtf8, value);
    }
    // Present whether or not the name was requested, so the set is not empty and its size says
    // nothing about the friendly name.
    properties_->entries.emplace_back("System.ItemNameDisplay",
                                      QueryAs<IInspectableAbi>(Make<FakePropertyValue>(runtime, FakeProperty{FakeProperty::String, "Item"}).Get()));
  }

 private:
  static HRESULT STDMETHODCALLTYPE GetId(IDeviceInformation* self, HSTRING* id) {
    FakeDeviceInformation& me = Self(self);
    // Read at the time of the call, so a test can make the id fail even after the enumeration has
    // succeeded.
    if (FAILED(me.counted_.runtime.GetIdFailure)) return me.counted_.runtime.GetIdFailure;
    return Give(me.id_, id);
  }
  static HRESULT STDMETHODCALLTYPE GetProperties(IDeviceInformation* self, IMapViewStringObject** properties) {
    return Give(Self(self).properties_, properties);
  }

  // Slot 6 is the id and slot 11 the properties. get_Name in slot 7 is a stub, so a friendly name
  // can be had through the property set alone.
  static constexpr IDeviceInformationVtbl kVtbl{
      Unknown<IDeviceInformation>(), Inspectable<IDeviceInformation>(), &GetId, &NotImplemented, &NotImplemented,
      &NotImplemented, &NotImplemented, &GetProperties, &NotImplemented, &NotImplemented, &NotImplemented};

  Counted counted_;
  std::string id_;
  ComPtr<FakePropertyMap> properties_;
};

class FakeCollection final : public Implements<FakeCollection, DeviceInformationCollection> {
 public:
  static constexpr const wchar_t* kRuntimeClassName = L"Windows.Devices.Enumeration.DeviceInformationCollection";
  explicit FakeCollection(FakeRuntime& runtime) : counted_(runtime) { lpVtbl = &kVtbl; }
  // FindAll fills this before it wraps the collection in an operation; the interface itself offers
  // no way to change it.
  std::vector<ComPtr<FakeDeviceInformation>> items;

 private:
  static HRESULT STDMETHODCALLTYPE GetAt(DeviceInformationCollection* self, UINT32 index, IDeviceInformation** item) {
    FakeCollection& me = Self(self);
    // The index is unsigned, so one comparison is enough. With two items, 0 and 1 succeed and 2
    // gives kOutOfBounds.
    if (index >= me.items.size()) return kOutOfBounds;
    return Give(me.items[index], item);
  }
  static HRESULT STDMETHODCALLTYPE GetSize(DeviceInformationCollection* self, UINT32* size) {
    *size = static_cast<UINT32>(Self(self).items.size());
    return S_OK;
  }

  static constexpr IVectorViewVtbl<IDeviceInformation> kVtbl{Unknown<DeviceInformationCollection>(),
                                                             Inspectable<DeviceInformationCollection>(), &GetAt,
                                                             &GetSize, &NotImplemented, &NotImplemented};
  Counted counted_;
};

class FakeDeviceInformationStatics final
    : public Implements<FakeDeviceInformationStatics, IDeviceInformationStatics, IActivationFactoryAbi> {
 public:
  explicit FakeDeviceInformationStatics(FakeRuntime& runtime) : counted_(runtime) {
    static_cast<IDeviceInformationStatics*>(this)->lpVtbl = &kVtbl;
    static_cast<IActivationFactoryAbi*>(this)->lpVtbl = &kFactoryVtbl;
  }

 private:
  // Both enumeration methods end up here. A missing property list (nullopt) is kept apart from an
  // empty one, so the log shows which of the two was called.
  HRESULT FindAll(HSTRING filter, std::optional<std::vector<std::string>> properties,
                  IAsyncOperation<DeviceInformationCollection>** operation) {
    FakeRuntime& runtime = counted_.runtime;
    const std::string selector = Utf8(filter);
    // The request is logged before any failure is returned, so a test can see what was asked even
    // when the call fails.
    runtime.Selectors.push_back(selector);
    bool withName = false;
    if (properties) {
      // The keys have to be searched before the list is moved into the log below.
      for (const std::string& key : *properties) withName = withName || key == kFriendlyNameKeyUtf8;
    }
    runtime.RequestedProperties.push_back(std::move(properties));
    // A failure of the call itself: no operation comes into being. FindAllOutcome, by contrast, is
    // a failure reported later through the operation.
    if (FAILED(runtime.FindAllCall)) return runtime.FindAllCall;
    ComPtr<FakeCollection> collection = Make<FakeCollection>(runtime);
    for (const FakeController& c : runtime.Controllers) {
      const bool all = selector == kAllControllers;
      // The rest of the selector must equal the name exactly. For a controller named X,
      // "fake-i2c:name=X" matches and "fake-i2c:name=XY" does not. A selector of neither form
      // finds nothing, which is a successful, empty enumeration.
      const bool named = selector.starts_with(kNamedController) &&
                         selector.substr(kNamedController.size()) == c.FriendlyName;
      if (all || named) collection->items.push_back(Make<FakeDeviceInformation>(runtime, c, withName));
    }
    const auto found = Make<FakeOperation<DeviceInformationCollection>>(
        runtime, runtime.FindAllOutcome, ComPtr<DeviceInformationCollection>(collection.Get()));
    return Give(found, operation);
  }

  static HRESULT STDMETHODCALLTYPE FindAllAqs(IDeviceInformationStatics* self, HSTRING filter,
                                              IAsyncOperation<DeviceInformationCollection>** operation) {
    return Guarded([&] { return Self(self).FindAll(filter, std::nullopt, operation); });
  }
  static HRESULT STDMETHODCALLTYPE FindAllAqsAndProperties(IDeviceInformationStatics* self, HSTRING filter,
                                                           IIterableString* properties,
                                                           IAsyncOperation<DeviceInformationCollection>** operation) {
    if (properties == nullptr) return E_POINTER;
    std::vector<std::string> keys;
    ComPtr<IIteratorString> it;
    // Walks the caller's list through its own vtables, so the iterable and iterator the caller
    // supplies are exercised along with the call.
    HRESULT hr = properties->lpVtbl->First(properties, it.GetAddressOf());
    if (FAILED(hr)) return hr;
    boolean has = false;
    if (FAILED(hr = it->lpVtbl->get_HasCurrent(it.Get(), &has))) return hr;
    // For two keys, get_HasCurrent gives true, the first MoveNext true and the second false, which
    // ends the loop with both keys read. An empty list skips the loop and passes on an empty
    // vector.
    while (has) {
      HSTRING key = nullptr;
      if (FAILED(hr = it->lpVtbl->get_Current(it.Get(), &key))) return hr;
      keys.push_back(Utf8(key));
      // get_Current hands over a string that the receiver owns, so it is deleted here, after Utf8
      // has copied its text.
      WindowsDeleteString(key);
      if (FAILED(hr = it->lpVtbl->MoveNext(it.Get(), &has))) return hr;
    }
    return Guarded([&] { return Self(self).FindAll(filter, std::move(keys), operation); });
  }

  // Four stubs fill slots 6 to 9, which puts the two supported overloads in 10 and 11.
  static constexpr IDeviceInformationStaticsVtbl kVtbl{
      Unknown<IDeviceInformationStatics>(), Inspectable<IDeviceInformationStatics>(),
      &NotImplemented, &NotImplemented, &NotImplemented, &NotImplemented, &FindAllAqs, &FindAllAqsAndProperties,
      &NotImplemented, &NotImplemented, &NotImplemented, &NotImplemented};
  // The activation interface is there so that Factories can treat its factory objects alike;
  // creating an instance through it is not supported.
  static constexpr IActivationFactoryVtbl kFactoryVtbl{Unknown<IActivationFactoryAbi>(),
                                                       Inspectable<IActivationFactoryAbi>(), &NotImplemented};
  Counted counted_;
};

// A plain store for the connection settings: values are kept as given, without a range check, and
// Open reads them back through the same interface.
class FakeSettings final : public Implements<FakeSettings, II2cConnectionSettings> {
 public:
  static constexpr const wchar_t* kRuntimeClassName = L"Windows.Devices.I2c.I2cConnectionSettings";
  FakeSettings(FakeRuntime& runtime, INT32 address) : address(address), counted_(runtime) { lpVtbl = &kVtbl; }
  INT32 address;
  I2cBusSpeedAbi speed = StandardMode;
  I2cSharingModeAbi sharing = Exclusive;

 private:
  // The comma operator stores the value first and then yields S_OK as the return value. The
  // accessors below work the same way.
  static HRESULT STDMETHODCALLTYPE GetAddress(II2cConnectionSettings* self, INT32* v) { return *v = Self(self).address, S_OK; }
  static HRESULT STDMETHODCALLTYPE PutAddress(II2cConnectionSettings* self, INT32 v) { return Self(self).address = v, S_OK; }
  static HRESULT STDMETHODCALLTYPE GetSpeed(II2cConnectionSettings* self, I2cBusSpeedAbi* v) { return *v = Self(self).speed, S_OK; }
  static HRESULT STDMETHODCALLTYPE PutSpeed(II2cConnectionSettings* self, I2cBusSpeedAbi v) { return Self(self).speed = v, S_OK; }
  static HRESULT STDMETHODCALLTYPE GetSharing(II2cConnectionSettings* self, I2cSharingModeAbi* v) {
    return *v = Self(self).sharing, S_OK;
  }
  static HRESULT STDMETHODCALLTYPE PutSharing(II2cConnectionSettings* self, I2cSharingModeAbi v) {
    return Self(self).sharing = v, S_OK;
  }
  static constexpr II2cConnectionSettingsVtbl kVtbl{Unknown<II2cConnectionSettings>(), Inspectable<II2cConnectionSettings>(),
                                                    &GetAddress, &PutAddress, &GetSpeed, &PutSpeed, &GetSharing,
                                                    &PutSharing};
  Counted counted_;
};

class FakeSettingsFactory final
    : public Implements<FakeSettingsFactory, II2cConnectionSettingsFactory, IActivationFactoryAbi> {
 public:
  explicit FakeSettingsFactory(FakeRuntime& runtime) : counted_(runtime) {
    static_cast<II2cConnectionSettingsFactory*>(this)->lpVtbl = &kVtbl;
    static_cast<IActivationFactoryAbi*>(this)->lpVtbl = &kFactoryVtbl;
  }

 private:
  static HRESULT STDMETHODCALLTYPE Create(II2cConnectionSettingsFactory* self, INT32 address,
                                          II2cConnectionSettings** settings) {
    // The address is passed on unchecked, and the speed and sharing mode start from the defaults
    // in FakeSettings.
    return Guarded([&] { return Give(Make<FakeSettings>(Self(self).counted_.runtime, address), settings); });
  }
  static constexpr II2cConnectionSettingsFactoryVtbl kVtbl{Unknown<II2cConnectionSettingsFactory>(),
                                                           Inspectable<II2cConnectionSettingsFactory>(), &Create};
  static constexpr IActivationFactoryVtbl kFactoryVtbl{Unknown<IActivationFactoryAbi>(),
                                                       Inspectable<IActivationFactoryAbi>(), &NotImplemented};
  Counted counted_;
};

// An opened device: its transfers go to the simulated bus's device.
class FakeI2cDevice final : public Implements<FakeI2cDevice, II2cDevice> {
 public:
  static constexpr const wchar_t* kRuntimeClassName = L"Windows.Devices.I2c.I2cDevice";
  FakeI2cDevice(FakeRuntime& runtime, std::unique_ptr<pd::I2cDevice> device, std::string id,
                ComPtr<II2cConnectionSettings> settings)
      : counted_(runtime), device_(std::move(device)), id_(std::move(id)), settings_(std::move(settings)) {
    lpVtbl = &kVtbl;
    // Counted apart from LiveObjects, so a test can ask whether a bus device is still open without
    // regard to other objects.
    ++runtime.LiveDevices;
  }
  // The order matters to the callback: by the time DeviceReleased runs, the count is already
  // lowered and the simulated device is gone, so the callback can look at the state after the
  // release.
  ~FakeI2cDevice() {
    --counted_.runtime.LiveDevices;
    device_.reset();
    if (counted_.runtime.DeviceReleased) counted_.runtime.DeviceReleased();
  }

 private:
  // Shared body of the three partial transfers: it runs one on the simulated device and turns its
  // result or exception into what the interface can carry.
  template <class Transfer>
  static HRESULT Run(II2cDevice* self, I2cTransferResultAbi* result, Transfer transfer) {
    if (result == nullptr) return E_POINTER;
    try {
      // How the transfer went on the bus is told in the result's Status, with S_OK as the return
      // value. Only an exception becomes a failing HRESULT, and then the result is left unwritten.
      const I2cTransferResult r = transfer(*Self(self).device_);
      *result = {static_cast<std::int32_t>(r.Status), r.BytesTransferred};
      return S_OK;
    } catch (const PlatformException& e) {
      return e.code();
    } catch (const std::exception& e) {
      // Not a failure of the platform (a replayed run that went another way): the runtime's
      // caller gets a code, the person a message.
      if (Self(self).counted_.runtime.FailureReport) Self(self).counted_.runtime.FailureReport(e.what());
      return E_FAIL;
    }
  }
  static HRESULT STDMETHODCALLTYPE WritePartial(II2cDevice* self, UINT32 length, BYTE* buffer, I2cTransferResultAbi* result) {
    // The interface passes the length before the buffer, the simulated device takes the buffer
    // first.
    return Run(self, result, [&](pd::I2cDevice& d) { return d.WritePartial({buffer, length}); });
  }
  static HRESULT STDMETHODCALLTYPE ReadPartial(II2cDevice* self, UINT32 length, BYTE* buffer, I2cTransferResultAbi* result) {
    return Run(self, result, [&](pd::I2cDevice& d) { return d.ReadPartial({buffer, length}); });
  }
  // Both parts go to the simulated device as one call, so it sees a combined transfer and not a
  // write followed by a separate read.
  static HRESULT STDMETHODCALLTYPE WriteReadPartial(II2cDevice* self, UINT32 writeLength, BYTE* writeBuffer,
                                                    UINT32 readLength, BYTE* readBuffer, I2cTransferResultAbi* result) {
    return Run(self, result, [&](pd::I2cDevice& d) {
      return d.WriteReadPartial({writeBuffer, writeLength}, {readBuffer, readLength});
    });
  }
  // Fills the three slots for whole transfers, whose parameter lists differ. The count makes a
  // stray call visible to a test even if the caller swallows the error code.
  template <class... Args>
  static HRESULT STDMETHODCALLTYPE Whole(II2cDevice* self, Args...) {
    ++Self(self).counted_.runtime.WholeTransferCalls;
    return E_NOTIMPL;
  }
  static HRESULT STDMETHODCALLTYPE GetDeviceId(II2cDevice* self, HSTRING* id) { return Give(Self(self).id_, id); }
  // Gives back the settings object that was passed to FromIdAsync and not a copy, so later changes
  // to it show through.
  static HRESULT STDMETHODCALLTYPE GetSettings(II2cDevice* self, II2cConnectionSettings** settings) {
    return Give(Self(self).settings_, settings);
  }

  // The alternation follows the slots: Whole in 8, 10 and 12, the partial transfers in 9, 11 and
  // 13.
  static constexpr II2cDeviceVtbl kVtbl{Unknown<II2cDevice>(), Inspectable<II2cDevice>(), &GetDeviceId, &GetSettings,
                                        &Whole, &WritePartial, &Whole, &ReadPartial, &Whole, &WriteReadPartial};
  Counted counted_;
  std::unique_ptr<pd::I2cDevice> device_;
  std::string id_;
  ComPtr<II2cConnectionSettings> settings_;
};

class FakeI2cStatics final : public Implements<FakeI2cStatics, II2cDeviceStatics, IActivationFactoryAbi> {
 public:
  explicit FakeI2cStatics(FakeRuntime& runtime) : counted_(runtime) {
    static_cast<II2cDeviceStatics*>(this)->lpVtbl = &kVtbl;
    static_cast<IActivationFactoryAbi*>(this)->lpVtbl = &kFactoryVtbl;
  }

 private:
  static HRESULT STDMETHODCALLTYPE GetDeviceSelector(II2cDeviceStatics*, HSTRING* selector) {
    return Give(kAllControllers, selector);
  }
  static HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromFriendlyName(II2cDeviceStatics*, HSTRING name, HSTRING* selector) {
    // The name is inserted as it stands, without escaping, because FindAll takes everything behind
    // the prefix as the name.
    return Give(std::string(kNamedController) + Utf8(name), selector);
  }
  static HRESULT STDMETHODCALLTYPE FromIdAsync(II2cDeviceStatics* self, HSTRING deviceId, II2cConnectionSettings* settings,
                                               IAsyncOperation<II2cDevice>** operation) {
    return Guarded([&] { return Self(self).Open(deviceId, settings, operation); });
  }
  // Logs the request, then makes an operation that already holds its device. The device is
  // therefore opened on the bus during this call, before any completion handler runs.
  HRESULT Open(HSTRING deviceId, II2cConnectionSettings* settings, IAsyncOperation<II2cDevice>** operation) {
    FakeRuntime& runtime = counted_.runtime;
    if (settings == nullptr || operation == nullptr) return E_POINTER;
    // The starting values of -1 for speed and sharing mode would remain in the log if a getter
    // failed to write.
    FakeRuntime::Opening opening{Utf8(deviceId), 0, -1, -1};
    settings->lpVtbl->get_SlaveAddress(settings, &opening.SlaveAddress);
    settings->lpVtbl->get_BusSpeed(settings, reinterpret_cast<I2cBusSpeedAbi*>(&opening.BusSpeed));
    settings->lpVtbl->get_SharingMode(settings, reinterpret_cast<I2cSharingModeAbi*>(&opening.SharingMode));
    runtime.Openings.push_back(opening);
    // Comes after logging and before the bus is touched: a refused call leaves a record but opens
    // nothing.
    if (FAILED(runtime.FromIdAsyncCall)) return runtime.FromIdAsyncCall;

    ComPtr<II2cDevice> device;
    // With a canceled or failed outcome the bus is not asked at all, so no device is opened that
    // nobody could fetch.
    if (runtime.OpenOutcome.kind == Outcome::Completed) {
      I2cConnectionSettings simSettings;
      simSettings.SlaveAddress = static_cast<std::uint32_t>(opening.SlaveAddress);
      // Address and speed reach the simulated bus; the sharing mode is kept in the log alone.
      simSettings.BusSpeed = static_cast<I2cBusSpeed>(opening.BusSpeed);
      std::unique_ptr<pd::I2cDevice> simDevice = runtime.Bus().FromId(opening.Id, simSettings);
      // If the bus knows no such id, the device stays null and the operation still completes.
      // GetResults then returns S_OK with a null pointer, a case the caller has to check for.
      if (simDevice) {
        device = Make<FakeI2cDevice>(runtime, std::move(simDevice), opening.Id, ComPtr<II2cConnectionSettings>(settings));
      }
    }
    return Give(Make<FakeOperation<II2cDevice>>(runtime, runtime.OpenOutcome, device), operation);
  }

  static constexpr II2cDeviceStaticsVtbl kVtbl{Unknown<II2cDeviceStatics>(), Inspectable<II2cDeviceStatics>(),
                                               &GetDeviceSelector, &GetDeviceSelectorFromFriendlyName, &FromIdAsync};
  static constexpr IActivationFactoryVtbl kFactoryVtbl{Unknown<IActivationFactoryAbi>(),
                                                       Inspectable<IActivationFactoryAbi>(), &NotImplemented};
  Counted counted_;
};

}  // namespace

// Takes a snapshot of the bus's controllers, each with a string property equal to its name.
// Enumeration reads this list while opening goes to the bus, so a test can alter the entries to
// make the two disagree.
FakeRuntime::FakeRuntime(sim::SimBus& bus) : bus_(bus) {
  for (const I2cControllerInfo& c : bus.FindAll(std::nullopt)) {
    Controllers.push_back({c.Id, c.FriendlyName, FakeProperty{FakeProperty::String, c.FriendlyName}});
  }
}

// A std::thread destroyed while still joinable ends the program, and the completion threads may
// still be using objects that refer to this runtime.
FakeRuntime::~FakeRuntime() { JoinThreads(); }

void FakeRuntime::Run(std::thread thread) {
  std::lock_guard<std::mutex> lock(threadsMutex_);
  threads_.push_back(std::move(thread));
}

// The list is swapped out under the lock and joined without it: a handler on one of these threads
// may set off another operation, whose Run would otherwise wait for the mutex while this waits for
// the thread. It must not be called from a completion thread, which cannot join itself.
void FakeRuntime::JoinThreads() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(threadsMutex_);
    threads.swap(threads_);
  }
  for (std::thread& t : threads) t.join();
}

// The returned function captures this object by pointer, so it must not be called after the
// runtime is gone. Each request makes a fresh factory object; nothing is cached.
ActivationFactories FakeRuntime::Factories() {
  return [this](const wchar_t* className, const IID& iid, void** factory) -> HRESULT {
    if (factory == nullptr) return E_POINTER;
    *factory = nullptr;
    return Guarded([&]() -> HRESULT {
      const std::wstring name(className);
      // Narrows character by character, which suffices for class names in ASCII. The request is
      // logged even if it is then refused or the class is unknown.
      FactoryRequests.emplace_back(name.begin(), name.end());
      if (FAILED(FactoryFailure)) return FactoryFailure;
      // As the platform's activation does: the class's factory object, asked for the interface.
      ComPtr<IActivationFactoryAbi> made;
      // The factory classes have two interface bases, so the cast names the one through which
      // QueryAs reaches the object.
      if (name == L"Windows.Devices.I2c.I2cDevice") {
        made = QueryAs<IActivationFactoryAbi>(static_cast<II2cDeviceStatics*>(Make<FakeI2cStatics>(*this).Get()));
      } else if (name == L"Windows.Devices.I2c.I2cConnectionSettings") {
        made = QueryAs<IActivationFactoryAbi>(
            static_cast<II2cConnectionSettingsFactory*>(Make<FakeSettingsFactory>(*this).Get()));
      } else if (name == L"Windows.Devices.Enumeration.DeviceInformation") {
        made = QueryAs<IActivationFactoryAbi>(
            static_cast<IDeviceInformationStatics*>(Make<FakeDeviceInformationStatics>(*this).Get()));
      } else {
        return REGDB_E_CLASSNOTREG;
      }
      // The caller gets its own reference from this query, and the local one ends with the scope.
      // An interface the class does not implement is turned down here, after the class itself was
      // found.
      return made->QueryInterface(iid, factory);
    });
  };
}

}  // namespace pd::test
