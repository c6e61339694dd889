// The binary interfaces of the Windows Runtime classes the native Windows bus uses:
// Windows.Devices.I2c (I2cDevice, I2cConnectionSettings), Windows.Devices.Enumeration
// (DeviceInformation and its collection) and the Windows.Foundation generics they hand out.
//
// Declared by hand as C vtables, one function pointer per slot in the runtime's order, so that
// every slot has an offset the build can check (tests/i2c/winrt/abi_tests.cpp) and test fakes
// can fill a vtable of their own. Slots 0-2 are IUnknown's, 3-5 IInspectable's; a delegate
// (a completion handler) has IUnknown's only. mingw-w64's own generic interfaces are not used:
// some of their IIDs and parameter types are wrong.
//
// Conventions at this boundary: an [in] HSTRING is borrowed, an [out] HSTRING belongs to the
// caller (WindowsDeleteString); an [out] interface pointer comes with one reference the caller
// releases; a Boolean is one byte (`boolean`), an enum 32 bits; a runtime class travels as its
// default interface. Generic instances (IAsyncOperation<I2cDevice>, ...) have IIDs computed from
// their signature strings (SHA-1, version 5 form); each constant here stands with its signature.
#pragma once

#include <windows.h>
#include <winstring.h>

#include <cstddef>
#include <cstdint>

namespace pd::winrt {

// --- Base slots --------------------------------------------------------------------------------

struct UnknownSlots {
  HRESULT(STDMETHODCALLTYPE* QueryInterface)(void* self, const IID& iid, void** object);  // slot 0
  ULONG(STDMETHODCALLTYPE* AddRef)(void* self);                                            // slot 1
  ULONG(STDMETHODCALLTYPE* Release)(void* self);                                           // slot 2
};

enum TrustLevel : std::int32_t { BaseTrust = 0, PartialTrust = 1, FullTrust = 2 };

struct InspectableSlots {
  HRESULT(STDMETHODCALLTYPE* GetIids)(void* self, ULONG* count, IID** iids);     // slot 3
  HRESULT(STDMETHODCALLTYPE* GetRuntimeClassName)(void* self, HSTRING* name);    // slot 4
  HRESULT(STDMETHODCALLTYPE* GetTrustLevel)(void* self, TrustLevel* level);      // slot 5
};

// The reference counting every interface shares, as members, so that ComPtr can hold any of them.
template <class Vtbl>
struct Interface {
  const Vtbl* lpVtbl;
  HRESULT QueryInterface(const IID& iid, void** object) { return lpVtbl->Unknown.QueryInterface(this, iid, object); }
  ULONG AddRef() { return lpVtbl->Unknown.AddRef(this); }
  ULONG Release() { return lpVtbl->Unknown.Release(this); }
};

// The IID of an interface type, specialised beside each declaration.
template <class T>
constexpr GUID kIid = T::kUndeclared;

struct IUnknownVtbl {
  UnknownSlots Unknown;
};
struct IUnknownAbi : Interface<IUnknownVtbl> {};
template <>
constexpr GUID kIid<IUnknownAbi> = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

struct IInspectableVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
};
struct IInspectableAbi : Interface<IInspectableVtbl> {};
template <>
constexpr GUID kIid<IInspectableAbi> = {0xAF86E2E0, 0xB12D, 0x4C6A, {0x9C, 0x5A, 0xD7, 0xAA, 0x65, 0x10, 0x1E, 0x90}};

// Marker without methods: an object that answers it may be called from any thread.
struct IAgileObjectAbi : Interface<IUnknownVtbl> {};
template <>
constexpr GUID kIid<IAgileObjectAbi> = {0x94EA2B94, 0xE9CC, 0x49E0, {0xC0, 0xFF, 0xEE, 0x64, 0xCA, 0x8F, 0x5B, 0x90}};

// What a runtime component hands out for each of its classes; the class's statics or factory
// interface is asked of it by QueryInterface. (The tool only asks for those; a component of our
// own, for tests, gives this one.)
struct IActivationFactoryAbi;
struct IActivationFactoryVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* ActivateInstance)(IActivationFactoryAbi* self, IInspectableAbi** instance);  // slot 6
};
struct IActivationFactoryAbi : Interface<IActivationFactoryVtbl> {};
template <>
constexpr GUID kIid<IActivationFactoryAbi> = {0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// --- Asynchronous operations -------------------------------------------------------------------

enum AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };

struct IAsyncInfo;
struct IAsyncInfoVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* get_Id)(IAsyncInfo* self, UINT32* id);                 // slot 6
  HRESULT(STDMETHODCALLTYPE* get_Status)(IAsyncInfo* self, AsyncStatus* status);    // slot 7
  HRESULT(STDMETHODCALLTYPE* get_ErrorCode)(IAsyncInfo* self, HRESULT* errorCode);  // slot 8
  HRESULT(STDMETHODCALLTYPE* Cancel)(IAsyncInfo* self);                             // slot 9
  HRESULT(STDMETHODCALLTYPE* Close)(IAsyncInfo* self);                              // slot 10
};
struct IAsyncInfo : Interface<IAsyncInfoVtbl> {};
template <>
constexpr GUID kIid<IAsyncInfo> = {0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// IAsyncOperation<T> and its AsyncOperationCompletedHandler<T>, for a runtime class T whose
// default interface is `Result`.
template <class Result>
struct IAsyncOperation;
template <class Result>
struct AsyncOperationCompletedHandler;

template <class Result>
struct AsyncOperationCompletedHandlerVtbl {
  UnknownSlots Unknown;
  // slot 3: the operation ended with `status`. May come on any thread, before put_Completed returns.
  HRESULT(STDMETHODCALLTYPE* Invoke)(AsyncOperationCompletedHandler<Result>* self, IAsyncOperation<Result>* operation,
                                     AsyncStatus status);
};
template <class Result>
struct AsyncOperationCompletedHandler : Interface<AsyncOperationCompletedHandlerVtbl<Result>> {};

template <class Result>
struct IAsyncOperationVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  // slot 6: set once.
  HRESULT(STDMETHODCALLTYPE* put_Completed)(IAsyncOperation<Result>* self, AsyncOperationCompletedHandler<Result>* handler);
  HRESULT(STDMETHODCALLTYPE* get_Completed)(IAsyncOperation<Result>* self,
                                            AsyncOperationCompletedHandler<Result>** handler);  // slot 7
  HRESULT(STDMETHODCALLTYPE* GetResults)(IAsyncOperation<Result>* self, Result** results);    // slot 8
};
template <class Result>
struct IAsyncOperation : Interface<IAsyncOperationVtbl<Result>> {};

// --- Windows.Foundation ------------------------------------------------------------------------

enum PropertyType : std::int32_t { PropertyTypeEmpty = 0, PropertyTypeUInt32 = 5, PropertyTypeString = 12 };

// A boxed value (what a property map holds); only the accessors up to GetGuid are declared.
struct IPropertyValue;
struct IPropertyValueVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* get_Type)(IPropertyValue* self, PropertyType* type);        // slot 6
  HRESULT(STDMETHODCALLTYPE* get_IsNumericScalar)(IPropertyValue* self, boolean* value);  // slot 7
  HRESULT(STDMETHODCALLTYPE* GetUInt8)(IPropertyValue* self, BYTE* value);                // slot 8
  HRESULT(STDMETHODCALLTYPE* GetInt16)(IPropertyValue* self, INT16* value);               // slot 9
  HRESULT(STDMETHODCALLTYPE* GetUInt16)(IPropertyValue* self, UINT16* value);             // slot 10
  HRESULT(STDMETHODCALLTYPE* GetInt32)(IPropertyValue* self, INT32* value);               // slot 11
  HRESULT(STDMETHODCALLTYPE* GetUInt32)(IPropertyValue* self, UINT32* value);             // slot 12
  HRESULT(STDMETHODCALLTYPE* GetInt64)(IPropertyValue* self, INT64* value);               // slot 13
  HRESULT(STDMETHODCALLTYPE* GetUInt64)(IPropertyValue* self, UINT64* value);             // slot 14
  HRESULT(STDMETHODCALLTYPE* GetSingle)(IPropertyValue* self, FLOAT* value);              // slot 15
  HRESULT(STDMETHODCALLTYPE* GetDouble)(IPropertyValue* self, DOUBLE* value);             // slot 16
  HRESULT(STDMETHODCALLTYPE* GetChar16)(IPropertyValue* self, WCHAR* value);              // slot 17
  HRESULT(STDMETHODCALLTYPE* GetBoolean)(IPropertyValue* self, boolean* value);           // slot 18
  HRESULT(STDMETHODCALLTYPE* GetString)(IPropertyValue* self, HSTRING* value);            // slot 19
  HRESULT(STDMETHODCALLTYPE* GetGuid)(IPropertyValue* self, GUID* value);                 // slot 20
};
struct IPropertyValue : Interface<IPropertyValueVtbl> {};
template <>
constexpr GUID kIid<IPropertyValue> = {0x4BD682DD, 0x7554, 0x40E9, {0x9A, 0x9B, 0x82, 0x65, 0x4E, 0xDE, 0x7E, 0x62}};

// IVectorView<T> for a runtime class T whose default interface is `Element`.
template <class Element>
struct IVectorView;
template <class Element>
struct IVectorViewVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* GetAt)(IVectorView<Element>* self, UINT32 index, Element** item);             // slot 6
  HRESULT(STDMETHODCALLTYPE* get_Size)(IVectorView<Element>* self, UINT32* size);                          // slot 7
  HRESULT(STDMETHODCALLTYPE* IndexOf)(IVectorView<Element>* self, Element* item, UINT32* index, boolean* found);  // 8
  HRESULT(STDMETHODCALLTYPE* GetMany)(IVectorView<Element>* self, UINT32 start, UINT32 capacity, Element** items,
                                      UINT32* actual);  // slot 9
};
template <class Element>
struct IVectorView : Interface<IVectorViewVtbl<Element>> {};

// IMapView<String, Object>: a device's property set.
struct IMapViewStringObject;
struct IMapViewStringObjectVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* Lookup)(IMapViewStringObject* self, HSTRING key, IInspectableAbi** value);  // slot 6
  HRESULT(STDMETHODCALLTYPE* get_Size)(IMapViewStringObject* self, UINT32* size);                      // slot 7
  HRESULT(STDMETHODCALLTYPE* HasKey)(IMapViewStringObject* self, HSTRING key, boolean* found);         // slot 8
  HRESULT(STDMETHODCALLTYPE* Split)(IMapViewStringObject* self, IMapViewStringObject** first,
                                    IMapViewStringObject** second);  // slot 9
};
struct IMapViewStringObject : Interface<IMapViewStringObjectVtbl> {};
// pinterface({e480ce40-a338-4ada-adcf-272272e48cb9};string;cinterface(IInspectable))
template <>
constexpr GUID kIid<IMapViewStringObject> = {0xBB78502A, 0xF79D, 0x54FA, {0x92, 0xC9, 0x90, 0xC5, 0x03, 0x9F, 0xDF, 0x7E}};

// IIterable<String> / IIterator<String>: the list of extra properties an enumeration asks for.
struct IIteratorString;
struct IIteratorStringVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* get_Current)(IIteratorString* self, HSTRING* current);     // slot 6
  HRESULT(STDMETHODCALLTYPE* get_HasCurrent)(IIteratorString* self, boolean* has);      // slot 7
  HRESULT(STDMETHODCALLTYPE* MoveNext)(IIteratorString* self, boolean* has);            // slot 8
  HRESULT(STDMETHODCALLTYPE* GetMany)(IIteratorString* self, UINT32 capacity, HSTRING* items, UINT32* actual);  // 9
};
struct IIteratorString : Interface<IIteratorStringVtbl> {};
// pinterface({6a79e863-4300-459a-9966-cbb660963ee1};string)
template <>
constexpr GUID kIid<IIteratorString> = {0x8C304EBB, 0x6615, 0x50A4, {0x88, 0x29, 0x87, 0x9E, 0xCD, 0x44, 0x32, 0x36}};

struct IIterableString;
struct IIterableStringVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* First)(IIterableString* self, IIteratorString** first);  // slot 6
};
struct IIterableString : Interface<IIterableStringVtbl> {};
// pinterface({faa585ea-6214-4217-afda-7f46de5869b3};string)
template <>
constexpr GUID kIid<IIterableString> = {0xE2FCC7C1, 0x3BFC, 0x5A0B, {0xB2, 0xB0, 0x72, 0xE7, 0x69, 0xD1, 0xCB, 0x7E}};

// --- Windows.Devices.I2c -----------------------------------------------------------------------

constexpr const wchar_t* kI2cDeviceClass = L"Windows.Devices.I2c.I2cDevice";
constexpr const wchar_t* kI2cConnectionSettingsClass = L"Windows.Devices.I2c.I2cConnectionSettings";

enum I2cBusSpeedAbi : std::int32_t { StandardMode = 0, FastMode = 1 };
enum I2cSharingModeAbi : std::int32_t { Exclusive = 0, Shared = 1 };

struct I2cTransferResultAbi {
  std::int32_t Status;  // I2cTransferStatus
  UINT32 BytesTransferred;
};
static_assert(sizeof(I2cTransferResultAbi) == 8 && offsetof(I2cTransferResultAbi, BytesTransferred) == 4);

struct II2cConnectionSettings;
struct II2cConnectionSettingsVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* get_SlaveAddress)(II2cConnectionSettings* self, INT32* value);        // slot 6
  HRESULT(STDMETHODCALLTYPE* put_SlaveAddress)(II2cConnectionSettings* self, INT32 value);         // slot 7
  HRESULT(STDMETHODCALLTYPE* get_BusSpeed)(II2cConnectionSettings* self, I2cBusSpeedAbi* value);   // slot 8
  HRESULT(STDMETHODCALLTYPE* put_BusSpeed)(II2cConnectionSettings* self, I2cBusSpeedAbi value);    // slot 9
  HRESULT(STDMETHODCALLTYPE* get_SharingMode)(II2cConnectionSettings* self, I2cSharingModeAbi* value);  // slot 10
  HRESULT(STDMETHODCALLTYPE* put_SharingMode)(II2cConnectionSettings* self, I2cSharingModeAbi value);   // slot 11
};
struct II2cConnectionSettings : Interface<II2cConnectionSettingsVtbl> {};
template <>
constexpr GUID kIid<II2cConnectionSettings> = {0xF2DB1307, 0xAB6F, 0x4639, {0xA7, 0x67, 0x54, 0x53, 0x6D, 0xC3, 0x46, 0x0F}};

struct II2cConnectionSettingsFactory;
struct II2cConnectionSettingsFactoryVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  // slot 6: new settings for that address, StandardMode, Exclusive.
  HRESULT(STDMETHODCALLTYPE* Create)(II2cConnectionSettingsFactory* self, INT32 slaveAddress, II2cConnectionSettings** value);
};
struct II2cConnectionSettingsFactory : Interface<II2cConnectionSettingsFactoryVtbl> {};
template <>
constexpr GUID kIid<II2cConnectionSettingsFactory> = {
    0x81B586B3, 0x9693, 0x41B1, {0xA2, 0x43, 0xDE, 0xD4, 0xF6, 0xE6, 0x69, 0x26}};

struct II2cDevice;
struct II2cDeviceVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* get_DeviceId)(II2cDevice* self, HSTRING* value);                             // slot 6
  HRESULT(STDMETHODCALLTYPE* get_ConnectionSettings)(II2cDevice* self, II2cConnectionSettings** value);   // slot 7
  HRESULT(STDMETHODCALLTYPE* Write)(II2cDevice* self, UINT32 length, BYTE* buffer);                        // slot 8
  HRESULT(STDMETHODCALLTYPE* WritePartial)(II2cDevice* self, UINT32 length, BYTE* buffer,
                                           I2cTransferResultAbi* result);                                 // slot 9
  HRESULT(STDMETHODCALLTYPE* Read)(II2cDevice* self, UINT32 length, BYTE* buffer);                         // slot 10
  HRESULT(STDMETHODCALLTYPE* ReadPartial)(II2cDevice* self, UINT32 length, BYTE* buffer,
                                          I2cTransferResultAbi* result);                                  // slot 11
  HRESULT(STDMETHODCALLTYPE* WriteRead)(II2cDevice* self, UINT32 writeLength, BYTE* writeBuffer, UINT32 readLength,
                                        BYTE* readBuffer);                                                // slot 12
  HRESULT(STDMETHODCALLTYPE* WriteReadPartial)(II2cDevice* self, UINT32 writeLength, BYTE* writeBuffer,
                                               UINT32 readLength, BYTE* readBuffer,
                                               I2cTransferResultAbi* result);                             // slot 13
};
struct II2cDevice : Interface<II2cDeviceVtbl> {};
template <>
constexpr GUID kIid<II2cDevice> = {0x8636C136, 0xB9C5, 0x4F70, {0x94, 0x49, 0xCC, 0x46, 0xDC, 0x6F, 0x57, 0xEB}};

// pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.I2c.I2cDevice;{8636c136-b9c5-4f70-9449-cc46dc6f57eb}))
template <>
constexpr GUID kIid<IAsyncOperation<II2cDevice>> = {
    0x1E8A7CD8, 0xE41B, 0x5A41, {0x82, 0xB1, 0x80, 0x05, 0x50, 0x12, 0xAE, 0x00}};
// pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};rc(Windows.Devices.I2c.I2cDevice;{8636c136-b9c5-4f70-9449-cc46dc6f57eb}))
template <>
constexpr GUID kIid<AsyncOperationCompletedHandler<II2cDevice>> = {
    0x2DF5BB6A, 0x5E73, 0x5AE3, {0xA0, 0xB2, 0x22, 0xE1, 0xC9, 0xD8, 0xEF, 0x4D}};

struct II2cDeviceStatics;
struct II2cDeviceStaticsVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* GetDeviceSelector)(II2cDeviceStatics* self, HSTRING* value);  // slot 6
  HRESULT(STDMETHODCALLTYPE* GetDeviceSelectorFromFriendlyName)(II2cDeviceStatics* self, HSTRING friendlyName,
                                                                HSTRING* value);  // slot 7
  HRESULT(STDMETHODCALLTYPE* FromIdAsync)(II2cDeviceStatics* self, HSTRING deviceId, II2cConnectionSettings* settings,
                                          IAsyncOperation<II2cDevice>** operation);  // slot 8
};
struct II2cDeviceStatics : Interface<II2cDeviceStaticsVtbl> {};
template <>
constexpr GUID kIid<II2cDeviceStatics> = {0x91A33BE3, 0x7334, 0x4512, {0x96, 0xBC, 0xFB, 0xAE, 0x94, 0x59, 0xF5, 0xF6}};

// --- Windows.Devices.Enumeration ---------------------------------------------------------------

constexpr const wchar_t* kDeviceInformationClass = L"Windows.Devices.Enumeration.DeviceInformation";

struct IDeviceInformation;
struct IDeviceInformationVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* get_Id)(IDeviceInformation* self, HSTRING* value);                              // slot 6
  HRESULT(STDMETHODCALLTYPE* get_Name)(IDeviceInformation* self, HSTRING* value);                            // slot 7
  HRESULT(STDMETHODCALLTYPE* get_IsEnabled)(IDeviceInformation* self, boolean* value);                       // slot 8
  HRESULT(STDMETHODCALLTYPE* get_IsDefault)(IDeviceInformation* self, boolean* value);                       // slot 9
  HRESULT(STDMETHODCALLTYPE* get_EnclosureLocation)(IDeviceInformation* self, IInspectableAbi** value);      // slot 10
  HRESULT(STDMETHODCALLTYPE* get_Properties)(IDeviceInformation* self, IMapViewStringObject** value);        // slot 11
  HRESULT(STDMETHODCALLTYPE* Update)(IDeviceInformation* self, IInspectableAbi* update);                     // slot 12
  HRESULT(STDMETHODCALLTYPE* GetThumbnailAsync)(IDeviceInformation* self, IInspectableAbi** operation);      // slot 13
  HRESULT(STDMETHODCALLTYPE* GetGlyphThumbnailAsync)(IDeviceInformation* self, IInspectableAbi** operation); // slot 14
};
struct IDeviceInformation : Interface<IDeviceInformationVtbl> {};
template <>
constexpr GUID kIid<IDeviceInformation> = {0xABA0FB95, 0x4398, 0x489D, {0x8E, 0x44, 0xE6, 0x13, 0x09, 0x27, 0x01, 0x1F}};

// DeviceInformationCollection travels as its default interface, IVectorView<DeviceInformation>.
using DeviceInformationCollection = IVectorView<IDeviceInformation>;
// pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Enumeration.DeviceInformation;{aba0fb95-4398-489d-8e44-e6130927011f}))
template <>
constexpr GUID kIid<DeviceInformationCollection> = {
    0xE170688F, 0x3495, 0x5BF6, {0xAA, 0xB5, 0x9C, 0xAC, 0x17, 0xE0, 0xF1, 0x0F}};
// pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};rc(Windows.Devices.Enumeration.DeviceInformationCollection;
//   pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};rc(Windows.Devices.Enumeration.DeviceInformation;{aba0fb95-4398-489d-8e44-e6130927011f}))))
template <>
constexpr GUID kIid<IAsyncOperation<DeviceInformationCollection>> = {
    0x45180254, 0x082E, 0x5274, {0xB2, 0xE7, 0xAC, 0x05, 0x17, 0xF4, 0x4D, 0x07}};
// As above with {fcdcf02c-e5d8-4478-915a-4d90b74b83a5} (AsyncOperationCompletedHandler) as the generic.
template <>
constexpr GUID kIid<AsyncOperationCompletedHandler<DeviceInformationCollection>> = {
    0x4A458732, 0x527E, 0x5C73, {0x9A, 0x68, 0xA7, 0x3D, 0xA3, 0x70, 0xF7, 0x82}};

enum DeviceClass : std::int32_t { DeviceClassAll = 0 };

struct IDeviceInformationStatics;
struct IDeviceInformationStaticsVtbl {
  UnknownSlots Unknown;
  InspectableSlots Inspectable;
  HRESULT(STDMETHODCALLTYPE* CreateFromIdAsync)(IDeviceInformationStatics* self, HSTRING id,
                                                IInspectableAbi** operation);  // slot 6
  HRESULT(STDMETHODCALLTYPE* CreateFromIdAsyncAdditionalProperties)(IDeviceInformationStatics* self, HSTRING id,
                                                                    IIterableString* properties,
                                                                    IInspectableAbi** operation);  // slot 7
  HRESULT(STDMETHODCALLTYPE* FindAllAsync)(IDeviceInformationStatics* self,
                                           IAsyncOperation<DeviceInformationCollection>** operation);  // slot 8
  HRESULT(STDMETHODCALLTYPE* FindAllAsyncDeviceClass)(IDeviceInformationStatics* self, DeviceClass deviceClass,
                                                      IAsyncOperation<DeviceInformationCollection>** operation);  // 9
  HRESULT(STDMETHODCALLTYPE* FindAllAsyncAqsFilter)(IDeviceInformationStatics* self, HSTRING aqsFilter,
                                                    IAsyncOperation<DeviceInformationCollection>** operation);  // 10
  HRESULT(STDMETHODCALLTYPE* FindAllAsyncAqsFilterAndAdditionalProperties)(
      IDeviceInformationStatics* self, HSTRING aqsFilter, IIterableString* properties,
      IAsyncOperation<DeviceInformationCollection>** operation);  // slot 11
  HRESULT(STDMETHODCALLTYPE* CreateWatcher)(IDeviceInformationStatics* self, IInspectableAbi** watcher);  // slot 12
  HRESULT(STDMETHODCALLTYPE* CreateWatcherDeviceClass)(IDeviceInformationStatics* self, DeviceClass deviceClass,
                                                       IInspectableAbi** watcher);  // slot 13
  HRESULT(STDMETHODCALLTYPE* CreateWatcherAqsFilter)(IDeviceInformationStatics* self, HSTRING aqsFilter,
                                                     IInspectableAbi** watcher);  // slot 14
  HRESULT(STDMETHODCALLTYPE* CreateWatcherAqsFilterAndAdditionalProperties)(IDeviceInformationStatics* self,
                                                                            HSTRING aqsFilter,
                                                                            IIterableString* properties,
                                                                            IInspectableAbi** watcher);  // slot 15
};
struct IDeviceInformationStatics : Interface<IDeviceInformationStaticsVtbl> {};
template <>
constexpr GUID kIid<IDeviceInformationStatics> = {
    0xC17F100E, 0x3A46, 0x4A78, {0x80, 0x13, 0x76, 0x9D, 0xC9, 0xB9, 0x73, 0x90}};

// --- Error codes the backend tells apart -------------------------------------------------------

// E_BOUNDS: an index past the end of a collection or iterator.
constexpr HRESULT kOutOfBounds = static_cast<HRESULT>(0x8000000B);
// HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION): the address is held by another connection.
constexpr HRESULT kSharingViolation = static_cast<HRESULT>(0x80070020);
// HRESULT_FROM_WIN32(ERROR_CANCELLED): what a cancelled operation raises.
constexpr HRESULT kCancelled = static_cast<HRESULT>(0x800704C7);

}  // namespace pd::winrt
