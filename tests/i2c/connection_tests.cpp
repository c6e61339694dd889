// Listing the controllers and opening the connection.
#include <gtest/gtest.h>

#include "flashtool/i2c/connection.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_bus.h"

namespace pd::test {
namespace {

TEST(ListControllers, Format) {
  struct Row {
    std::vector<std::pair<std::string, std::string>> controllers;  // name, id
    std::string out;
  };
  // A row is two spaces, the name right-aligned in 12 characters, a space and the ID. "I2C1" thus
  // gets 2 + 8 = 10 leading spaces, a 12-character name gets two, and a longer one pushes the ID
  // to the right without being cut.
  const std::vector<Row> rows = {
      {{}, "There are no I2C controllers on this system.\n"},
      {{{"I2C1", "ACPI\\I2C1"}}, "  FriendlyName DeviceId\n          I2C1 ACPI\\I2C1\n"},
      {{{"I2C1", "id-1"}, {"I2C0", "id-0"}},
       "  FriendlyName DeviceId\n          I2C1 id-1\n          I2C0 id-0\n"},
      {{{"ExactlyTwelv", "id"}}, "  FriendlyName DeviceId\n  ExactlyTwelv id\n"},
      {{{"ThirteenChars", "id"}}, "  FriendlyName DeviceId\n  ThirteenChars id\n"},
      {{{"", "id"}}, "  FriendlyName DeviceId\n               id\n"},
      // The field counts characters, not UTF-8 bytes: 10 characters in 11 bytes, and 5 characters
      // of which the last takes two UTF-16 units.
      {{{"Contr\xC3\xB4leur", "id"}}, "  FriendlyName DeviceId\n    Contr\xC3\xB4leur id\n"},
      {{{"I2C \xF0\x9F\x94\x8C", "id"}}, "  FriendlyName DeviceId\n        I2C \xF0\x9F\x94\x8C id\n"},
  };
  for (const Row& row : rows) {
    FakeBus bus;
    for (const auto& [name, id] : row.controllers) bus.AddController(name, id);
    CapturingConsole console;
    ListControllers(bus, console);
    EXPECT_EQ(console.out, row.out);
    // Listing must not open a device, since an opening could disturb or be refused by another user
    // of the bus.
    EXPECT_TRUE(bus.Openings.empty());
  }
}

// The first controller means the first one the bus reports, not the first by name: I2C1 is added
// before I2C0 and must win.
TEST(OpenDevice, TakesFirstControllerAtChosenSpeed) {
  FakeBus bus;
  bus.AddController("I2C1", "id-1");
  bus.AddController("I2C0", "id-0");
  for (bool fast : {false, true}) {
    std::unique_ptr<I2cDevice> d = OpenDevice(bus, 0x40, fast);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->DeviceId(), "id-1");
    EXPECT_EQ(d->ConnectionSettings().SlaveAddress, 0x40u);
    EXPECT_EQ(d->ConnectionSettings().BusSpeed, fast ? I2cBusSpeed::FastMode : I2cBusSpeed::StandardMode);
    EXPECT_TRUE(d->ConnectionSettings().Exclusive);
  }
  // Opening makes no transfer: a slave that is not there shows only at the first transfer.
  EXPECT_TRUE(bus.Transfers.empty());
  // No slave answers at 0x41, yet the opening succeeds. The partial write then reports the missing
  // acknowledge in its status and does not throw.
  std::unique_ptr<I2cDevice> d = OpenDevice(bus, 0x41, true);
  const std::uint8_t b6[] = {0xB6};
  I2cTransferResult r = d->WritePartial(b6);
  EXPECT_EQ(r.Status, I2cTransferStatus::SlaveAddressNotAcknowledged);
}

TEST(OpenDeviceByName, ChoosesControllerAndAlwaysFastMode) {
  FakeBus bus;
  bus.AddController("I2C1", "id-1");
  bus.AddController("I2C2", "id-2");
  struct Row {
    std::optional<std::string> name;
    std::string id;
  };
  // An empty name and no name at all both select the first controller. I2C2 comes second in the
  // list, so its row proves that the name is really compared.
  for (const Row& row : std::vector<Row>{{"I2C2", "id-2"}, {"I2C1", "id-1"}, {"", "id-1"}, {std::nullopt, "id-1"}}) {
    std::unique_ptr<I2cDevice> d = OpenDeviceByName(bus, 0x40, row.name);
    EXPECT_EQ(d->DeviceId(), row.id);
    EXPECT_EQ(d->ConnectionSettings().BusSpeed, I2cBusSpeed::FastMode);
  }
}

TEST(Openers, Errors) {
  FakeBus none;
  // The unary plus turns each lambda into a plain function pointer. Without it the three would
  // have different types and could not share one braced list.
  for (auto open : {+[](FakeBus& b) { OpenDevice(b, 0x40, true); }, +[](FakeBus& b) { OpenDeviceByName(b, 0x40, "I2C1"); },
                    +[](FakeBus& b) { OpenDeviceByName(b, 0x40, std::nullopt); }}) {
    try {
      open(none);
      ADD_FAILURE() << "no error";
    } catch (const wexception& e) {
      EXPECT_EQ(e.message(), "I2C controller not found");
    }
  }

  FakeBus bus;
  bus.AddController("I2C1", "ACPI\\PNP0C50\\1");
  // The first two addresses serve the message rows, and 0x40 serves the opening by name further
  // down.
  bus.Controllers[0].InUse = {0x4A, 0x08, 0x40};
  struct Row {
    std::uint32_t address;
    const char* message;
  };
  // The address is printed in lower-case hex without padding, so 0x4A becomes 0x4a and 0x08
  // becomes 0x8.
  for (const Row& row : std::vector<Row>{
           {0x4A, "Slave address 0x4a on bus ACPI\\PNP0C50\\1 is in use. Please ensure that no other applications are using I2C."},
           {0x08, "Slave address 0x8 on bus ACPI\\PNP0C50\\1 is in use. Please ensure that no other applications are using I2C."}}) {
    try {
      OpenDevice(bus, row.address, false);
      ADD_FAILURE() << "no error";
    } catch (const wexception& e) {
      EXPECT_EQ(e.message(), row.message);
    }
  }
  EXPECT_THROW(OpenDeviceByName(bus, 0x40, "I2C1"), wexception);
  EXPECT_THROW(OpenDeviceByName(bus, 0x40, "I2C9"), wexception);
}

}  // namespace
}  // namespace pd::test
