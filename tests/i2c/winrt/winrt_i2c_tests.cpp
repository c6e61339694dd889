// The Windows Runtime backend on fake runtime objects (fake_runtime.h): what it asks the
// platform, what it makes of the answers, and a whole run of the tool through it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/winrt/winrt_i2c.h"
#include "sim/sim.h"
#include "tests/i2c/winrt/fake_runtime.h"
#include "tests/support/capturing_console.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_image.h"
#include "tests/support/tool_fixture.h"

namespace pd::test {
namespace {

using winrt::WinrtI2cPlatform;

// Runs listings, openings and transfers through the backend and compares the results with what the
// fake runtime recorded and what the simulated bus saw. A fixture test builds its bench first,
// calls Start to put a new fake runtime and backend in front of it, then sets the faults it wants
// on that runtime. Tests that loop over cases call TearDown themselves, so each case starts with
// empty records and gets its own leak check. Raised turns exceptions into text, and SystemText
// supplies the machine's own messages, so expectations follow the system the test runs on. The
// last test compares whole tool runs with and without the backend.
const std::string kInUseTail = " is in use. Please ensure that no other applications are using I2C.";

// The system's own text for a code, as FormatMessage gives it.
std::string SystemText(std::uint32_t code) {
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the text and stores its address
  // through the buffer argument, which is why the address of this pointer is cast to char*. A code
  // without a text leaves the pointer null and the length 0, which gives an empty string.
  char* text = nullptr;
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
  std::string s(text != nullptr ? text : "", n);
  // The buffer comes from the system's local heap, so it goes back with LocalFree once it has been
  // copied.
  if (text != nullptr) LocalFree(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// What a call raised: "wexception: <message>", "platform 0x<code>: <message>", or "" when nothing.
std::string Raised(const std::function<void()>& call) {
  // Only the two exception types the callers expect become text; any other exception passes
  // through and fails the test.
  try {
    call();
  } catch (const wexception& e) {
    return "wexception: " + e.message();
  } catch (const PlatformException& e) {
    char code[16];
    // Going through uint32_t first keeps a negative code at eight digits even where unsigned long
    // is wider: 0x80070005 prints as "0x80070005", without sign extension. That takes 11 of the 16
    // characters, terminator included.
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(static_cast<std::uint32_t>(e.code())));
    return std::string("platform ") + code + ": " + e.what();
  }
  return "";
}

// A simulated bus, the fake runtime in front of it and the backend on that runtime. Every test
// ends with every fake runtime object released (nothing the backend took is kept) and without
// a non-partial transfer.
class WinrtBackend : public ::testing::Test {
 protected:
  // Call after the bench is built: the runtime shows the bus's controllers.
  WinrtI2cPlatform& Start() {
    // Each call replaces the runtime and then the backend, so the records are empty and the
    // counters zero again. References to the previous runtime or platform must not be used
    // afterwards, and faults must be set after this call.
    runtime = std::make_unique<FakeRuntime>(bus);
    platform = std::make_unique<WinrtI2cPlatform>(runtime->Factories());
    return *platform;
  }
  void TearDown() override {
    // A test that never called Start has nothing to check. In tests that loop, the framework calls
    // this once more after the last case, so it has to be repeatable.
    if (!runtime) return;
    // Comes before the counts are read: a platform thread still running could hold a reference and
    // make the check depend on timing.
    runtime->JoinThreads();
    // The backend is still alive here, so zero also means that it holds no runtime object between
    // calls.
    EXPECT_EQ(runtime->LiveObjects, 0) << "runtime objects still referenced";
    EXPECT_EQ(runtime->WholeTransferCalls, 0) << "Write, Read or WriteRead called";
  }

  // The order of these members matters: the bus refers to the clock, the runtime to the bus, and
  // the backend uses the runtime's factories. Destruction runs in reverse, so each goes before
  // what it depends on.
  sim::VirtualClock clock;
  sim::SimBus bus{clock};
  std::unique_ptr<FakeRuntime> runtime;
  std::unique_ptr<WinrtI2cPlatform> platform;
};

TEST_F(WinrtBackend, ListingPrintsEachControllersFriendlyNamePropertyAndId) {
  using P = FakeProperty;
  // A line is two spaces, the name right-aligned in twelve characters, a space and the id. "I2C4"
  // therefore gets 2 + 8 spaces, a blank name leaves 15 before the id, and a longer name is
  // printed whole. The ten Cyrillic letters get 2 + 2 spaces; counting their 20 UTF-8 bytes would
  // give no padding.
  const struct {
    const char* name;
    std::vector<FakeController> controllers;
    std::string out;
  } cases[] = {
      {"none", {}, "There are no I2C controllers on this system.\n"},
      {"one", {{"\\\\?\\ACPI#MSFT8000#1#{a11ee3c6-8421-4202-a3e7-b91ff90188e4}\\I2C4", "I2C4", P{P::String, "I2C4"}}},
       "  FriendlyName DeviceId\n          I2C4 \\\\?\\ACPI#MSFT8000#1#{a11ee3c6-8421-4202-a3e7-b91ff90188e4}\\I2C4\n"},
      {"two in enumeration order, twelve characters and longer",
       {{"ID-B", "", P{P::String, "TwelveChars!"}}, {"ID-A", "", P{P::String, "LongerThanTwelve"}}},
       "  FriendlyName DeviceId\n  TwelveChars! ID-B\n  LongerThanTwelve ID-A\n"},
      {"missing, empty, a number and not a value: blanks",
       {{"ID-1", "", std::nullopt}, {"ID-2", "", P{P::String, ""}}, {"ID-3", "", P{P::UInt32, ""}},
        {"ID-4", "", P{P::NotAValue, ""}}},
       "  FriendlyName DeviceId\n               ID-1\n               ID-2\n               ID-3\n               ID-4\n"},
      {"not ASCII: the field counts characters", {{"ID", "", P{P::String, "Контроллер"}}},
       "  FriendlyName DeviceId\n    Контроллер ID\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    // Replaces the list the runtime took from the bus, so a case can have property values that a
    // bus controller would not get.
    runtime->Controllers = c.controllers;
    CapturingConsole console;
    ListControllers(*platform, console);
    EXPECT_EQ(console.out, c.out);
    EXPECT_EQ(runtime->Selectors, std::vector<std::string>{"fake-i2c:*"});
    // One entry means one enumeration; it is an ASSERT because the next check indexes it.
    ASSERT_EQ(runtime->RequestedProperties.size(), 1u);
    EXPECT_EQ(runtime->RequestedProperties[0],
              std::vector<std::string>{"System.DeviceInterface.Spb.ControllerFriendlyName"});
    // The order follows the work: the device class supplies the selector, then the enumeration
    // class uses it. Comparing the whole list also shows that each factory was requested once.
    EXPECT_EQ(runtime->FactoryRequests, (std::vector<std::string>{"Windows.Devices.I2c.I2cDevice",
                                                                  "Windows.Devices.Enumeration.DeviceInformation"}));
    TearDown();
  }
}

TEST_F(WinrtBackend, OpenDeviceTakesTheFirstControllerAtTheChosenSpeedExclusively) {
  // Two controllers are needed to show that the first one is taken; the device sits on that one.
  bus.AddController("I2C1", "ACPI\\I2C1");
  bus.AddController("I2C2", "ACPI\\I2C2");
  bus.AddDevice("I2C1", 0x40, sim::DefaultDeviceConfig());
  for (const bool fast : {false, true}) {
    SCOPED_TRACE(fast ? "fast" : "standard");
    Start();
    std::unique_ptr<I2cDevice> device = OpenDevice(*platform, 0x40, fast);
    ASSERT_NE(device, nullptr);
    ASSERT_EQ(runtime->Openings.size(), 1u);
    const FakeRuntime::Opening& o = runtime->Openings[0];
    EXPECT_EQ(o.Id, "ACPI\\I2C1");
    EXPECT_EQ(o.SlaveAddress, 0x40);
    // The number the platform's settings object held: 1 for fast mode, 0 for standard mode.
    EXPECT_EQ(o.BusSpeed, fast ? 1 : 0);
    EXPECT_EQ(o.SharingMode, 0);  // Exclusive
    // The enumeration asks for no extra property: only the listing does.
    EXPECT_EQ(runtime->RequestedProperties, std::vector<std::optional<std::vector<std::string>>>{std::nullopt});
    EXPECT_EQ(device->DeviceId(), "ACPI\\I2C1");
    EXPECT_EQ(device->ConnectionSettings().SlaveAddress, 0x40u);
    EXPECT_EQ(device->ConnectionSettings().BusSpeed, fast ? I2cBusSpeed::FastMode : I2cBusSpeed::StandardMode);
    EXPECT_TRUE(device->ConnectionSettings().Exclusive);
    EXPECT_EQ(runtime->LiveDevices, 1);
    // Releases the device before TearDown, whose live-object check would otherwise count it.
    device.reset();
    EXPECT_EQ(runtime->LiveDevices, 0) << "the device is released with the connection";
    TearDown();
  }
}

TEST_F(WinrtBackend, OpenDeviceByNameNarrowsBySelectorAndOpensAt400kHz) {
  bus.AddController("I2C1", "ACPI\\I2C1");
  bus.AddController("I2C2", "ACPI\\I2C2");
  // An empty name counts as no name and takes the first controller. An unknown name still runs its
  // enumeration, which matches nothing, and ends as not found.
  const struct {
    std::optional<std::string> name;
    std::string selector;
    std::string opened;  // or what was raised
  } cases[] = {
      {"I2C2", "fake-i2c:name=I2C2", "ACPI\\I2C2"},
      {std::nullopt, "fake-i2c:*", "ACPI\\I2C1"},
      {"", "fake-i2c:*", "ACPI\\I2C1"},
      {"I2C9", "fake-i2c:name=I2C9", "wexception: I2C controller not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name.value_or("<none>"));
    Start();
    std::string opened;
    // The device is local to the call and is released when it returns; only its id is kept. If
    // opening raises, that id stays empty and the message is compared instead.
    const std::string raised = Raised([&] {
      std::unique_ptr<I2cDevice> device = OpenDeviceByName(*platform, 0x40, c.name);
      opened = device->DeviceId();
    });
    EXPECT_EQ(raised.empty() ? opened : raised, c.opened);
    EXPECT_EQ(runtime->Selectors, std::vector<std::string>{c.selector});
    if (raised.empty()) {
      ASSERT_EQ(runtime->Openings.size(), 1u);
      // The opener by name has no speed parameter, so fast mode is expected in each successful
      // case.
      EXPECT_EQ(runtime->Openings[0].BusSpeed, 1);
    }
    // Opening asks for no extra property, with a name or without: only the listing does.
    EXPECT_EQ(runtime->RequestedProperties, std::vector<std::optional<std::vector<std::string>>>{std::nullopt});
    TearDown();
  }
}

TEST_F(WinrtBackend, NoControllerIsNotFoundForBothOpeners) {
  WinrtI2cPlatform& p = Start();
  EXPECT_EQ(Raised([&] { OpenDevice(p, 0x40, true); }), "wexception: I2C controller not found");
  EXPECT_EQ(Raised([&] { OpenDeviceByName(p, 0x40, std::nullopt); }), "wexception: I2C controller not found");
  // Both openers gave up after the enumeration, without making a FromIdAsync call.
  EXPECT_TRUE(runtime->Openings.empty());
}

TEST_F(WinrtBackend, AnAddressHeldElsewhereIsInUseWhetherTheAnswerIsNullOrASharingViolation) {
  // The addresses in braces are held by someone else, so opening one completes normally but with a
  // null device.
  bus.AddController("I2C1", "SIM\\I2C1", {0x4A, 0x08});
  // 0x80070020 is the HRESULT form of the Win32 sharing violation. It can arrive as the
  // operation's result or from the FromIdAsync call itself, and both must give the same message as
  // a null device.
  const struct {
    const char* name;
    std::uint32_t address;
    std::function<void(FakeRuntime&)> setUp;
  } cases[] = {
      {"null device", 0x4A, [](FakeRuntime&) {}},
      {"null device, one digit", 0x08, [](FakeRuntime&) {}},
      {"operation fails with 0x80070020", 0x4A, [](FakeRuntime& r) { r.OpenOutcome = Outcome::Error(0x80070020); }},
      {"FromIdAsync fails with 0x80070020", 0x4A, [](FakeRuntime& r) { r.FromIdAsyncCall = static_cast<HRESULT>(0x80070020); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    c.setUp(*runtime);
    // The message shows the address in lower-case hex without padding: 0x4A gives "4a" and 0x08
    // gives "8".
    const std::string digits = c.address == 0x4A ? "4a" : "8";
    EXPECT_EQ(Raised([&] { OpenDevice(*platform, c.address, true); }),
              "wexception: Slave address 0x" + digits + " on bus SIM\\I2C1" + kInUseTail);
    TearDown();
  }
}

TEST_F(WinrtBackend, AFailingPlatformCallRaisesItsCodeWithTheSystemsMessage) {
  bus.AddController("I2C1", "SIM\\I2C1");
  const std::string accessDenied = "platform 0x80070005: " + SystemText(0x80070005);
  // Makes sure the system has a text for this code; otherwise the access-denied cases would only
  // compare an empty message.
  ASSERT_NE(SystemText(0x80070005), "");
  // The message is the system's text if it has one, else the code's known name with the number,
  // else "Unknown error" with the number. A cancelled operation carries no error of its own and is
  // raised as 0x800704C7, the HRESULT form of the Win32 cancelled error. One that failed with S_OK
  // becomes 0x80004005, so a success code is never raised as an error.
  const struct {
    const char* name;
    std::function<void(FakeRuntime&)> setUp;
    // Empty where the fault concerns opening only, because a listing never opens a device.
    std::string listing;  // what the listing raised
    std::string opening;  // what OpenDevice raised
  } cases[] = {
      {"class not registered (no system text under Wine)",
       [](FakeRuntime& r) { r.FactoryFailure = REGDB_E_CLASSNOTREG; },
       "platform 0x80040154: " + (SystemText(0x80040154).empty() ? "Class not registered (0x80040154)" : SystemText(0x80040154)),
       "platform 0x80040154: " + (SystemText(0x80040154).empty() ? "Class not registered (0x80040154)" : SystemText(0x80040154))},
      {"a code no table knows", [](FakeRuntime& r) { r.FactoryFailure = static_cast<HRESULT>(0xA0001234); },
       "platform 0xA0001234: Unknown error 0xA0001234", "platform 0xA0001234: Unknown error 0xA0001234"},
      {"enumeration fails", [](FakeRuntime& r) { r.FindAllOutcome = Outcome::Error(0x80070005); }, accessDenied,
       accessDenied},
      {"enumeration cancelled", [](FakeRuntime& r) { r.FindAllOutcome = Outcome{Outcome::Canceled}; },
       "platform 0x800704C7: " + SystemText(0x800704C7), "platform 0x800704C7: " + SystemText(0x800704C7)},
      {"a controller's id cannot be read", [](FakeRuntime& r) { r.GetIdFailure = E_ACCESSDENIED; }, accessDenied,
       accessDenied},
      {"opening fails", [](FakeRuntime& r) { r.OpenOutcome = Outcome::Error(0x80070005); }, "", accessDenied},
      {"opening cancelled", [](FakeRuntime& r) { r.OpenOutcome = Outcome{Outcome::Canceled}; }, "",
       "platform 0x800704C7: " + SystemText(0x800704C7)},
      {"FromIdAsync fails", [](FakeRuntime& r) { r.FromIdAsyncCall = E_ACCESSDENIED; }, "", accessDenied},
      {"opening ends in error without a code", [](FakeRuntime& r) { r.OpenOutcome = Outcome{Outcome::Failed, S_OK}; }, "",
       "platform 0x80004005: " + (SystemText(0x80004005).empty() ? "Unspecified error (0x80004005)" : SystemText(0x80004005))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    c.setUp(*runtime);
    CapturingConsole console;
    // Both calls run on the same runtime with the fault still set, so an enumeration or factory
    // fault has to hit each of them in the same way.
    EXPECT_EQ(Raised([&] { ListControllers(*platform, console); }), c.listing);
    EXPECT_EQ(Raised([&] { OpenDevice(*platform, 0x40, true); }), c.opening);
    TearDown();
  }
}

TEST_F(WinrtBackend, OperationsEndingBeforeOrAfterTheHandlerIsAttachedGiveTheSameOutcome) {
  bus.AddController("I2C1", "SIM\\I2C1", {0x41});
  bus.AddDevice("I2C1", 0x40, sim::DefaultDeviceConfig());
  // In the first mode the handler runs inside put_Completed, before the backend starts to wait, so
  // a signal already given must not be lost. In the second it arrives from another thread and the
  // wait has to last until then.
  for (const Completion completion : {Completion::BeforeHandler, Completion::FromOtherThread}) {
    SCOPED_TRACE(completion == Completion::BeforeHandler ? "before" : "other thread");
    Start();
    runtime->completion = completion;
    CapturingConsole console;
    ListControllers(*platform, console);
    EXPECT_EQ(console.out, "  FriendlyName DeviceId\n          I2C1 SIM\\I2C1\n");
    // The device is a temporary and is released at the end of this statement, so it does not get
    // in the way of the openings below.
    EXPECT_EQ(OpenDevice(*platform, 0x40, true)->DeviceId(), "SIM\\I2C1");
    // 0x41 is held on this bench, so the operation completes with a null device, here in both
    // completion modes.
    EXPECT_EQ(Raised([&] { OpenDevice(*platform, 0x41, true); }), "wexception: Slave address 0x41 on bus SIM\\I2C1" + kInUseTail);
    runtime->OpenOutcome = Outcome::Error(0x80070005);
    EXPECT_EQ(Raised([&] { OpenDevice(*platform, 0x40, true); }), "platform 0x80070005: " + SystemText(0x80070005));
    // The opening outcome set above is still in place, but the enumeration comes first and its
    // cancellation ends the call. Only the fact that something was raised is checked.
    runtime->FindAllOutcome = Outcome{Outcome::Canceled};
    EXPECT_NE(Raised([&] { OpenDevice(*platform, 0x40, true); }), "");
    TearDown();
  }
}

TEST_F(WinrtBackend, TransfersPassBytesAndEveryStatusBothWays) {
  bus.AddController("I2C1", "SIM\\I2C1");
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  using sim::Fault, sim::FaultKind, sim::FaultWhen;
  // The last argument is the number of the transfer a fault hits. Transfer 1 is the chip id read
  // and stays clean, so the calls below must keep their order: 2 is not acknowledged, 3 stops
  // after two bytes, 4 times out, 5 ends unknown and 6 throws. Adding a transfer between them
  // would shift each later fault.
  config.Faults = {Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, 2),
                   Fault::PartialAfter(2, FaultWhen::At, 3),
                   Fault::OnTransfer(FaultKind::Stretch, FaultWhen::At, 4),
                   Fault::OnTransfer(FaultKind::Unknown, FaultWhen::At, 5),
                   Fault::OnTransfer(FaultKind::Throw, FaultWhen::At, 6)};
  bus.AddDevice("I2C1", 0x40, config);
  Start();
  std::unique_ptr<I2cDevice> device = OpenDevice(*platform, 0x40, true);

  // Chip id: write-read of FF C0, four bytes back (written bytes count).
  std::uint8_t id[4] = {};
  const std::uint8_t chipIdCommand[] = {0xFF, 0xC0};
  I2cTransferResult r = device->WriteReadPartial(chipIdCommand, id);
  EXPECT_EQ(r.Status, I2cTransferStatus::FullTransfer);
  // Two command bytes written plus four read back.
  EXPECT_EQ(r.BytesTransferred, 6u);
  EXPECT_EQ(std::vector<std::uint8_t>(id, id + 4), (std::vector<std::uint8_t>{0x6D, 0x27, 0x00, 0x00}));

  const std::uint8_t bytes[] = {0xFE, 0x5A, 0xA5};
  std::uint8_t two[2] = {};
  r = device->WritePartial(bytes);
  EXPECT_EQ(r.Status, I2cTransferStatus::SlaveAddressNotAcknowledged);
  EXPECT_EQ(r.BytesTransferred, 0u);
  // The same three bytes again, now as transfer 3, of which two get through.
  r = device->WritePartial(bytes);
  EXPECT_EQ(r.Status, I2cTransferStatus::PartialTransfer);
  EXPECT_EQ(r.BytesTransferred, 2u);
  EXPECT_EQ(device->ReadPartial(two).Status, I2cTransferStatus::ClockStretchTimeout);
  EXPECT_EQ(device->WritePartial(bytes).Status, I2cTransferStatus::UnknownError);
  // The simulated bus throws, the fake turns that into a failing call, and the backend must raise
  // it with its code instead of returning a transfer status.
  EXPECT_EQ(Raised([&] { device->WritePartial(bytes); }), "platform 0x8007045D: " + SystemText(0x8007045D));
  // Filled with a non-zero value first, so the zeros expected below must have come from the read.
  two[0] = two[1] = 0xEE;
  r = device->ReadPartial(two);
  EXPECT_EQ(r.Status, I2cTransferStatus::FullTransfer);
  EXPECT_EQ(r.BytesTransferred, 2u);
  // The OR of the two bytes is zero only if both are zero, so one check covers both.
  EXPECT_EQ(two[0] | two[1], 0x00) << "both bytes read";
  // An empty write is not cut short in the backend: it reaches the bus and appears as the last
  // transcript line.
  EXPECT_EQ(device->WritePartial({}).Status, I2cTransferStatus::FullTransfer);

  // What reached the device, without the time stamps.
  std::vector<std::string> wire;
  // Drops everything up to and including the first space, which is the time stamp.
  for (const std::string& line : bus.Transcript()) wire.push_back(line.substr(line.find(' ') + 1));
  // One line for each of the eight calls, including those that failed, so the backend neither
  // retries nor drops a transfer.
  EXPECT_EQ(wire, (std::vector<std::string>{
                      "WR FF C0 / 4  => FullTransfer 6 : 6D 27 00 00",
                      "W FE 5A A5  => SlaveAddressNotAcknowledged 0",
                      "W FE 5A A5  => PartialTransfer 2",
                      "R / 2  => ClockStretchTimeout 0 :",
                      "W FE 5A A5  => UnknownError 0",
                      "W FE 5A A5  => throw 0x8007045D The request could not be performed because of an I/O device error.",
                      "R / 2  => FullTransfer 2 : 00 00",
                      "W   => FullTransfer 0",
                  }));
}

// The fault layer in front of the backend's device, the bus behind the runtime clean: a fault it
// answers never reaches the runtime, a write cut short reaches it as the shorter write, and the
// triggers count the transfers met in front of the backend.
TEST_F(WinrtBackend, TheFaultLayerStandsInFrontOfTheBackendsDevice) {
  using sim::Fault;
  using sim::FaultKind;
  using sim::FaultWhen;
  sim::AddDefaultBench(bus);
  Start();
  auto faults = std::make_shared<sim::TransferFaults>(std::vector<Fault>{
      Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, 1), Fault::PartialAfter(1, FaultWhen::At, 2),
      Fault::OnTransfer(FaultKind::Throw, FaultWhen::At, 3)});
  {
    sim::FaultyDevice device(OpenDevice(*platform, 0x40, true), faults);
    EXPECT_EQ(device.DeviceId(), "SIM\\I2C1");
    const std::uint8_t exit[] = {0xFE, 0x5A, 0xA5};
    EXPECT_EQ(device.WritePartial(exit).Status, I2cTransferStatus::SlaveAddressNotAcknowledged);
    const I2cTransferResult cut = device.WritePartial(exit);
    EXPECT_EQ(cut.Status, I2cTransferStatus::PartialTransfer);
    EXPECT_EQ(cut.BytesTransferred, 1u);
    EXPECT_EQ(Raised([&] { device.WritePartial(exit); }),
              "platform 0x8007045D: The request could not be performed because of an I/O device error.");
    std::uint8_t id[4] = {};
    const std::uint8_t chipIdCommand[] = {0xFF, 0xC0};
    EXPECT_EQ(device.WriteReadPartial(chipIdCommand, id).Status, I2cTransferStatus::FullTransfer);
  }
  EXPECT_EQ(faults->Transfers(), 4u);
  std::vector<std::string> wire;
  for (const std::string& line : bus.Transcript()) wire.push_back(line.substr(line.find(' ') + 1));
  EXPECT_EQ(wire, (std::vector<std::string>{"W FE  => FullTransfer 1", "WR FF C0 / 4  => FullTransfer 6 : 6D 27 00 00"}));
}

// The same run of the tool on a simulated bus directly and through the backend on the fake
// runtime in front of an identical bench: the same wire, byte for byte, and the same results.
TEST(WinrtBackendRun, UpdateAndReadBackGoOnTheWireExactlyAsOnTheSimulatedBus) {
  const std::string imageName = "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin";
  // The first run leaves its verdict in the log file and the second leaves the dump, so each run
  // names the file that is compared at the end.
  const struct {
    std::vector<std::string> args;
    std::string resultFile;
  } runs[] = {
      {{"0x40", "1", imageName, "W"}, "LogResult.txt"},
      {{"0x40", "0", "dump.bin", "3", "L"}, "dump.bin"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run.args.back());
    // Each bus has a clock of its own, so both runs start at the same virtual time and their
    // time-stamped transcripts can be compared directly.
    sim::VirtualClock directClock, winrtClock;
    sim::SimBus direct(directClock), behindRuntime(winrtClock);
    sim::AddDefaultBench(direct);
    sim::AddDefaultBench(behindRuntime);
    FakeRuntime runtime(behindRuntime);
    // Uses the threaded completion mode, so the comparison also shows that answers from another
    // thread do not change what goes on the wire.
    runtime.completion = Completion::FromOtherThread;
    WinrtI2cPlatform platform(runtime.Factories());

    TempDir directDir, winrtDir;
    // Both directories get identical input files, which leaves the route to the bus as the only
    // difference between the runs.
    for (const TempDir* dir : {&directDir, &winrtDir}) {
      dir->WriteFile("PDcheck.ini", "0\r\n0\r\n0\r\n");
      dir->WriteFile(imageName, AsText(PackageLikeImage()));
    }
    // The direct run is the reference; its output, transcript and result file are the expected
    // values.
    const ToolRun expected = RunTool(direct, directClock, directDir, run.args);
    const ToolRun got = RunTool(platform, winrtClock, winrtDir, run.args);
    EXPECT_EQ(got.ExitCode, 0);
    EXPECT_EQ(got.Err, expected.Err);
    EXPECT_EQ(got.Out, expected.Out);
    // Guards the comparison below: two empty or very short transcripts would be equal too.
    EXPECT_GT(direct.Transcript().size(), 40u);
    // Compared as a plain condition, so a mismatch is reported without printing both transcripts.
    EXPECT_TRUE(behindRuntime.Transcript() == direct.Transcript());
    EXPECT_TRUE(winrtDir.ReadFile(run.resultFile) == directDir.ReadFile(run.resultFile)) << run.resultFile;
    if (run.args.back() == "W") {
      // Checks the verdict itself, since two runs that failed in the same way would also match
      // each other.
      EXPECT_EQ(winrtDir.ReadFile("LogResult.txt"), "PASS\r\n");
    }
    // This test does not use the fixture, so it joins the threads and checks for leaks itself, in
    // that order.
    runtime.JoinThreads();
    EXPECT_EQ(runtime.LiveObjects, 0);
  }
}

}  // namespace
}  // namespace pd::test
