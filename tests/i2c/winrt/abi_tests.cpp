// The hand-declared binary interfaces against the runtime's published facts: every IID, and the
// slot of every method (checked when this file compiles).
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "flashtool/i2c/winrt/abi.h"

namespace pd::winrt {
namespace {

// --- Slots: offset in the vtable = slot number x pointer size ----------------------------------

#define PD_SLOT(Vtbl, member, slot) \
  static_assert(offsetof(Vtbl, member) == (slot) * sizeof(void*), #Vtbl "::" #member " is not slot " #slot)

// The embedded groups are checked from their own start, so the numbers here are relative.
// GetTrustLevel is entry 2 of InspectableSlots; with the group placed at slot 3 it lands in slot
// 5, and an interface's first own method follows in slot 6.
PD_SLOT(UnknownSlots, QueryInterface, 0);
PD_SLOT(UnknownSlots, AddRef, 1);
PD_SLOT(UnknownSlots, Release, 2);
PD_SLOT(InspectableSlots, GetIids, 0);  // + 3: behind IUnknown's slots
PD_SLOT(InspectableSlots, GetRuntimeClassName, 1);
PD_SLOT(InspectableSlots, GetTrustLevel, 2);
// The sizes matter as much as the offsets: an extra member or padding at the end of either group
// would move each method behind it, though the checks above would still pass.
static_assert(sizeof(UnknownSlots) == 3 * sizeof(void*) && sizeof(InspectableSlots) == 3 * sizeof(void*));

// Expands to two assertions and leaves off the last semicolon, which the line using the macro
// supplies. Slots 0 to 2 are IUnknown's and 3 to 5 IInspectable's.
#define PD_INSPECTABLE_BASE(Vtbl) \
  PD_SLOT(Vtbl, Unknown, 0);      \
  PD_SLOT(Vtbl, Inspectable, 3)

PD_INSPECTABLE_BASE(IInspectableVtbl);

PD_INSPECTABLE_BASE(IActivationFactoryVtbl);
PD_SLOT(IActivationFactoryVtbl, ActivateInstance, 6);

PD_INSPECTABLE_BASE(IAsyncInfoVtbl);
PD_SLOT(IAsyncInfoVtbl, get_Id, 6);
PD_SLOT(IAsyncInfoVtbl, get_Status, 7);
PD_SLOT(IAsyncInfoVtbl, get_ErrorCode, 8);
PD_SLOT(IAsyncInfoVtbl, Cancel, 9);
PD_SLOT(IAsyncInfoVtbl, Close, 10);

using DeviceOperationVtbl = IAsyncOperationVtbl<II2cDevice>;
// offsetof needs a concrete type, so the template is checked once for each instantiation named
// here. A layout that came to depend on the result type would show up in one of them.
PD_INSPECTABLE_BASE(DeviceOperationVtbl);
PD_SLOT(DeviceOperationVtbl, put_Completed, 6);
PD_SLOT(DeviceOperationVtbl, get_Completed, 7);
PD_SLOT(DeviceOperationVtbl, GetResults, 8);
using FindAllOperationVtbl = IAsyncOperationVtbl<DeviceInformationCollection>;
PD_INSPECTABLE_BASE(FindAllOperationVtbl);
PD_SLOT(FindAllOperationVtbl, put_Completed, 6);
PD_SLOT(FindAllOperationVtbl, get_Completed, 7);
PD_SLOT(FindAllOperationVtbl, GetResults, 8);

// A delegate: IUnknown, then Invoke.
using DeviceHandlerVtbl = AsyncOperationCompletedHandlerVtbl<II2cDevice>;
// Delegates do not derive from IInspectable, so the base macro does not apply and Invoke comes
// straight after Release in slot 2. Adding the three IInspectable entries here would push Invoke
// to 6, and whoever completes an operation would call the wrong slot.
PD_SLOT(DeviceHandlerVtbl, Unknown, 0);
PD_SLOT(DeviceHandlerVtbl, Invoke, 3);
using FindAllHandlerVtbl = AsyncOperationCompletedHandlerVtbl<DeviceInformationCollection>;
PD_SLOT(FindAllHandlerVtbl, Unknown, 0);
PD_SLOT(FindAllHandlerVtbl, Invoke, 3);

// The getters differ in what they write through their pointer: GetUInt32 in slot 12 stores 32
// bits, GetString in slot 19 a string handle. A missing entry in between would still compile at
// the call and then write the wrong kind of value.
PD_INSPECTABLE_BASE(IPropertyValueVtbl);
PD_SLOT(IPropertyValueVtbl, get_Type, 6);
PD_SLOT(IPropertyValueVtbl, get_IsNumericScalar, 7);
PD_SLOT(IPropertyValueVtbl, GetUInt8, 8);
PD_SLOT(IPropertyValueVtbl, GetInt16, 9);
PD_SLOT(IPropertyValueVtbl, GetUInt16, 10);
PD_SLOT(IPropertyValueVtbl, GetInt32, 11);
PD_SLOT(IPropertyValueVtbl, GetUInt32, 12);
PD_SLOT(IPropertyValueVtbl, GetInt64, 13);
PD_SLOT(IPropertyValueVtbl, GetUInt64, 14);
PD_SLOT(IPropertyValueVtbl, GetSingle, 15);
PD_SLOT(IPropertyValueVtbl, GetDouble, 16);
PD_SLOT(IPropertyValueVtbl, GetChar16, 17);
PD_SLOT(IPropertyValueVtbl, GetBoolean, 18);
PD_SLOT(IPropertyValueVtbl, GetString, 19);
PD_SLOT(IPropertyValueVtbl, GetGuid, 20);

using CollectionVtbl = IVectorViewVtbl<IDeviceInformation>;
PD_INSPECTABLE_BASE(CollectionVtbl);
PD_SLOT(CollectionVtbl, GetAt, 6);
PD_SLOT(CollectionVtbl, get_Size, 7);
PD_SLOT(CollectionVtbl, IndexOf, 8);
PD_SLOT(CollectionVtbl, GetMany, 9);

PD_INSPECTABLE_BASE(IMapViewStringObjectVtbl);
PD_SLOT(IMapViewStringObjectVtbl, Lookup, 6);
PD_SLOT(IMapViewStringObjectVtbl, get_Size, 7);
PD_SLOT(IMapViewStringObjectVtbl, HasKey, 8);
PD_SLOT(IMapViewStringObjectVtbl, Split, 9);

PD_INSPECTABLE_BASE(IIterableStringVtbl);
PD_SLOT(IIterableStringVtbl, First, 6);
// The iterator has no reset, and its walk relies on three neighbouring slots: get_HasCurrent
// before the first element, then get_Current and MoveNext in turn.
PD_INSPECTABLE_BASE(IIteratorStringVtbl);
PD_SLOT(IIteratorStringVtbl, get_Current, 6);
PD_SLOT(IIteratorStringVtbl, get_HasCurrent, 7);
PD_SLOT(IIteratorStringVtbl, MoveNext, 8);
PD_SLOT(IIteratorStringVtbl, GetMany, 9);

// Each property takes two slots, getter before setter. With a pair swapped, a setter's plain
// number would be taken for the address to write to.
PD_INSPECTABLE_BASE(II2cConnectionSettingsVtbl);
PD_SLOT(II2cConnectionSettingsVtbl, get_SlaveAddress, 6);
PD_SLOT(II2cConnectionSettingsVtbl, put_SlaveAddress, 7);
PD_SLOT(II2cConnectionSettingsVtbl, get_BusSpeed, 8);
PD_SLOT(II2cConnectionSettingsVtbl, put_BusSpeed, 9);
PD_SLOT(II2cConnectionSettingsVtbl, get_SharingMode, 10);
PD_SLOT(II2cConnectionSettingsVtbl, put_SharingMode, 11);

PD_INSPECTABLE_BASE(II2cConnectionSettingsFactoryVtbl);
PD_SLOT(II2cConnectionSettingsFactoryVtbl, Create, 6);

// Whole and partial transfers alternate: 8, 10 and 12 are the whole ones, 9, 11 and 13 the partial
// ones that report an I2cTransferResultAbi. A shift by one slot would turn each kind into the
// other.
PD_INSPECTABLE_BASE(II2cDeviceVtbl);
PD_SLOT(II2cDeviceVtbl, get_DeviceId, 6);
PD_SLOT(II2cDeviceVtbl, get_ConnectionSettings, 7);
PD_SLOT(II2cDeviceVtbl, Write, 8);
PD_SLOT(II2cDeviceVtbl, WritePartial, 9);
PD_SLOT(II2cDeviceVtbl, Read, 10);
PD_SLOT(II2cDeviceVtbl, ReadPartial, 11);
PD_SLOT(II2cDeviceVtbl, WriteRead, 12);
PD_SLOT(II2cDeviceVtbl, WriteReadPartial, 13);

PD_INSPECTABLE_BASE(II2cDeviceStaticsVtbl);
PD_SLOT(II2cDeviceStaticsVtbl, GetDeviceSelector, 6);
PD_SLOT(II2cDeviceStaticsVtbl, GetDeviceSelectorFromFriendlyName, 7);
PD_SLOT(II2cDeviceStaticsVtbl, FromIdAsync, 8);

PD_INSPECTABLE_BASE(IDeviceInformationVtbl);
PD_SLOT(IDeviceInformationVtbl, get_Id, 6);
PD_SLOT(IDeviceInformationVtbl, get_Name, 7);
PD_SLOT(IDeviceInformationVtbl, get_IsEnabled, 8);
PD_SLOT(IDeviceInformationVtbl, get_IsDefault, 9);
PD_SLOT(IDeviceInformationVtbl, get_EnclosureLocation, 10);
PD_SLOT(IDeviceInformationVtbl, get_Properties, 11);
PD_SLOT(IDeviceInformationVtbl, Update, 12);
PD_SLOT(IDeviceInformationVtbl, GetThumbnailAsync, 13);
PD_SLOT(IDeviceInformationVtbl, GetGlyphThumbnailAsync, 14);

PD_INSPECTABLE_BASE(IDeviceInformationStaticsVtbl);
// A vtable struct cannot overload a name, so the overloads carry their parameters in the member
// name. Their order is part of the interface: the filter alone is slot 10, the filter with a
// property list slot 11.
PD_SLOT(IDeviceInformationStaticsVtbl, CreateFromIdAsync, 6);
PD_SLOT(IDeviceInformationStaticsVtbl, CreateFromIdAsyncAdditionalProperties, 7);
PD_SLOT(IDeviceInformationStaticsVtbl, FindAllAsync, 8);
PD_SLOT(IDeviceInformationStaticsVtbl, FindAllAsyncDeviceClass, 9);
PD_SLOT(IDeviceInformationStaticsVtbl, FindAllAsyncAqsFilter, 10);
PD_SLOT(IDeviceInformationStaticsVtbl, FindAllAsyncAqsFilterAndAdditionalProperties, 11);
PD_SLOT(IDeviceInformationStaticsVtbl, CreateWatcher, 12);
PD_SLOT(IDeviceInformationStaticsVtbl, CreateWatcherDeviceClass, 13);
PD_SLOT(IDeviceInformationStaticsVtbl, CreateWatcherAqsFilter, 14);
PD_SLOT(IDeviceInformationStaticsVtbl, CreateWatcherAqsFilterAndAdditionalProperties, 15);

// The transfer result the device fills: Status (32 bits), then BytesTransferred.
static_assert(sizeof(I2cTransferResultAbi) == 8 && offsetof(I2cTransferResultAbi, Status) == 0 &&
              offsetof(I2cTransferResultAbi, BytesTransferred) == 4);
// These cross the interface by value or through a pointer, so their width is part of the contract.
// A wider boolean, for instance, would read bytes that the callee did not write.
static_assert(sizeof(boolean) == 1 && sizeof(I2cBusSpeedAbi) == 4 && sizeof(AsyncStatus) == 4);

// --- IIDs ----------------------------------------------------------------------------------------

std::string Text(const GUID& g) {
  // 32 hex digits, 4 hyphens and the terminator make 37. The digits come out in lower case, so the
  // expected strings in the tests must be lower case too.
  char s[37];
  std::snprintf(s, sizeof s, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", static_cast<unsigned long>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return s;
}

// SHA-1 (FIPS 180-4), for the rule that names a generic instance.
std::array<std::uint8_t, 20> Sha1(std::vector<std::uint8_t> message) {
  // The five words carry the running hash from block to block, and their final values are the
  // digest.
  std::uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  // The length has to be taken before padding, since it counts the message's own bits and the
  // vector grows from here on.
  const std::uint64_t bits = std::uint64_t{message.size()} * 8;
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then 8 length bytes. "abc" gets 1 + 52 + 8
  // bytes and fills one block; a 56-byte message has 57 bytes after the 0x80, so its zeros run on
  // to 120 and it takes two blocks.
  message.push_back(0x80);
  while (message.size() % 64 != 56) message.push_back(0);
  // Most significant byte first: for "abc" the last byte is 24 and the seven before it are zero.
  for (int i = 7; i >= 0; --i) message.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
  // The count must lie between 1 and 31, because a shift by 32 is undefined for a 32-bit value.
  // The calls below use 1, 5 and 30.
  const auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
  for (std::size_t block = 0; block < message.size(); block += 64) {
    std::uint32_t w[80];
    for (int t = 0; t < 16; ++t) {
      const std::uint8_t* b = &message[block + 4 * t];
      // Words are read big-endian by hand, which keeps the result independent of the machine's
      // byte order.
      w[t] = std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
    }
    // Each word depends on ones up to 16 places back, so the schedule has to be filled in
    // ascending order.
    for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int t = 0; t < 80; ++t) {
      std::uint32_t f, k;
      if (t < 20) f = (b & c) | (~b & d), k = 0x5A827999;
      else if (t < 40) f = b ^ c ^ d, k = 0x6ED9EBA1;
      else if (t < 60) f = (b & c) | (b & d) | (c & d), k = 0x8F1BBCDC;
      else f = b ^ c ^ d, k = 0xCA62C1D6;
      const std::uint32_t next = rotl(a, 5) + f + e + k + w[t];
      // The order is essential: each variable takes its neighbour's old value, so e moves first
      // and a last. The new a was computed beforehand from all five old values.
      e = d, d = c, c = rotl(b, 30), b = a, a = next;
    }
    // Unsigned addition wraps modulo 2^32, which is what the algorithm asks for.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e;
  }
  std::array<std::uint8_t, 20> digest;
  // Takes the words apart from the top byte down: byte 5 is h[1] shifted right by 16.
  for (int i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(h[i / 4] >> (24 - 8 * (i % 4)));
  return digest;
}

// The IID of a generic instance: SHA-1 over the namespace GUID 11f47ad5-7b73-42c0-abae-878b1e16adee
// (its bytes in big-endian order) and the UTF-8 signature, cut to 16 bytes, stamped version 5.
GUID IidOfSignature(const std::string& signature) {
  // Written out byte by byte, because a GUID struct in memory on Windows holds its first three
  // fields little-endian and hashing that would give another IID.
  std::vector<std::uint8_t> data = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                    0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
  data.insert(data.end(), signature.begin(), signature.end());
  std::array<std::uint8_t, 20> d = Sha1(data);
  // The high half of byte 6 becomes the version and ends up as the first digit of the third group,
  // as in the 52eb of fd416dfb-2a07-52eb-aae3-dfce14116c05.
  d[6] = static_cast<std::uint8_t>((d[6] & 0x0F) | 0x50);
  // The top two bits become 10, so this byte lies between 0x80 and 0xBF; in the same example it is
  // 0xaa.
  d[8] = static_cast<std::uint8_t>((d[8] & 0x3F) | 0x80);
  GUID g;
  // The fields are put together from big-endian bytes so that Text prints the digest's bytes in
  // order: fd, 41, 6d, fb become fd416dfb. Bytes 16 to 19 of the digest are dropped.
  g.Data1 = std::uint32_t{d[0]} << 24 | std::uint32_t{d[1]} << 16 | std::uint32_t{d[2]} << 8 | d[3];
  g.Data2 = static_cast<std::uint16_t>(d[4] << 8 | d[5]);
  g.Data3 = static_cast<std::uint16_t>(d[6] << 8 | d[7]);
  for (int i = 0; i < 8; ++i) g.Data4[i] = d[8 + i];
  return g;
}

std::string Hex(const std::array<std::uint8_t, 20>& digest) {
  std::string s;
  char pair[3];
  for (const std::uint8_t b : digest) {
    std::snprintf(pair, sizeof pair, "%02x", b);
    s += pair;
  }
  return s;
}

// Tests the hash by itself, so that a failure here separates a broken SHA-1 from a wrong signature
// or IID in the tests below. The inputs cover an empty message, a short one and one whose padding
// spills into a second block.
TEST(Sha1, MatchesThePublishedVectors) {
  EXPECT_EQ(Hex(Sha1({})), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(Hex(Sha1({'a', 'b', 'c'})), "a9993e364706816aba3e25717850c26c9cd0d89d");
  const std::string two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";  // two blocks after padding
  EXPECT_EQ(Hex(Sha1({two.begin(), two.end()})), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
}

// Ties IidOfSignature to a value that does not come from abi.h. Without it, the comparison in the
// next test would rest on the rule alone.
TEST(GenericIid, RuleGivesThePublishedIidOfAnInstanceTheBackendDoesNotUse) {
  // IReference<String>, published with windows-rs' tests.
  EXPECT_EQ(Text(IidOfSignature("pinterface({61c17706-2d65-11e0-9ae8-d48564015472};string)")),
            "fd416dfb-2a07-52eb-aae3-dfce14116c05");
}

TEST(GenericIid, EveryInstanceTheBackendUsesHasTheIidOfItsSignature) {
  // A runtime class is written as its name and its default interface. The collection's default
  // interface is itself a generic instance, so its signature nests the element's, and one wrong
  // character anywhere inside changes the whole IID.
  const std::string deviceInformation =
      "rc(Windows.Devices.Enumeration.DeviceInformation;{aba0fb95-4398-489d-8e44-e6130927011f})";
  const std::string collection = "rc(Windows.Devices.Enumeration.DeviceInformationCollection;"
                                 "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};" + deviceInformation + "))";
  // Signatures name the runtime class, while the C++ templates are instantiated with its
  // interface, II2cDevice. Using the bare interface GUID in the signature would hash to a
  // different IID.
  const std::string i2cDevice = "rc(Windows.Devices.I2c.I2cDevice;{8636c136-b9c5-4f70-9449-cc46dc6f57eb})";
  const struct {
    const char* name;
    std::string signature;
    GUID used;
  } cases[] = {
      {"IAsyncOperation<I2cDevice>", "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};" + i2cDevice + ")",
       kIid<IAsyncOperation<II2cDevice>>},
      {"AsyncOperationCompletedHandler<I2cDevice>",
       "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};" + i2cDevice + ")",
       kIid<AsyncOperationCompletedHandler<II2cDevice>>},
      {"IVectorView<DeviceInformation>", "pinterface({bbe1fa4c-b0e3-4583-baef-1f1b2e483e56};" + deviceInformation + ")",
       kIid<DeviceInformationCollection>},
      {"IAsyncOperation<DeviceInformationCollection>",
       "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};" + collection + ")",
       kIid<IAsyncOperation<DeviceInformationCollection>>},
      {"AsyncOperationCompletedHandler<DeviceInformationCollection>",
       "pinterface({fcdcf02c-e5d8-4478-915a-4d90b74b83a5};" + collection + ")",
       kIid<AsyncOperationCompletedHandler<DeviceInformationCollection>>},
      {"IMapView<String, Object>", "pinterface({e480ce40-a338-4ada-adcf-272272e48cb9};string;cinterface(IInspectable))",
       kIid<IMapViewStringObject>},
      {"IIterable<String>", "pinterface({faa585ea-6214-4217-afda-7f46de5869b3};string)", kIid<IIterableString>},
      {"IIterator<String>", "pinterface({6a79e863-4300-459a-9966-cbb660963ee1};string)", kIid<IIteratorString>},
  };
  // Comparing text makes a failure print both GUIDs in readable form, and EXPECT lets the
  // remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(Text(c.used), Text(IidOfSignature(c.signature))) << c.name;
}

// These IIDs are assigned rather than derived from a signature, so literals are the only thing to
// compare them with.
TEST(Iid, EveryPlainInterfaceHasItsPublishedIid) {
  const struct {
    const char* name;
    GUID used;
    const char* published;
  } cases[] = {
      {"IUnknown", kIid<IUnknownAbi>, "00000000-0000-0000-c000-000000000046"},
      {"IInspectable", kIid<IInspectableAbi>, "af86e2e0-b12d-4c6a-9c5a-d7aa65101e90"},
      {"IAgileObject", kIid<IAgileObjectAbi>, "94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90"},
      {"IActivationFactory", kIid<IActivationFactoryAbi>, "00000035-0000-0000-c000-000000000046"},
      {"IAsyncInfo", kIid<IAsyncInfo>, "00000036-0000-0000-c000-000000000046"},
      {"IPropertyValue", kIid<IPropertyValue>, "4bd682dd-7554-40e9-9a9b-82654ede7e62"},
      {"II2cDeviceStatics", kIid<II2cDeviceStatics>, "91a33be3-7334-4512-96bc-fbae9459f5f6"},
      {"II2cDevice", kIid<II2cDevice>, "8636c136-b9c5-4f70-9449-cc46dc6f57eb"},
      {"II2cConnectionSettings", kIid<II2cConnectionSettings>, "f2db1307-ab6f-4639-a767-54536dc3460f"},
      {"II2cConnectionSettingsFactory", kIid<II2cConnectionSettingsFactory>, "81b586b3-9693-41b1-a243-ded4f6e66926"},
      {"IDeviceInformationStatics", kIid<IDeviceInformationStatics>, "c17f100e-3a46-4a78-8013-769dc9b97390"},
      {"IDeviceInformation", kIid<IDeviceInformation>, "aba0fb95-4398-489d-8e44-e6130927011f"},
  };
  for (const auto& c : cases) EXPECT_EQ(Text(c.used), c.published) << c.name;
}

}  // namespace
}  // namespace pd::winrt
