// A kernel driver that owns the controller's address, unbound for the update and bound again, on
// a sysfs tree of the test's own (the real kernel's answers are proven in the QEMU guest).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "launcher/posix/kernel_driver.h"
#include "tests/support/temp_dir.h"

namespace pd::launcher {
namespace {

namespace fs = std::filesystem;

// bus/i2c/devices/<device> with its driver link, and the driver's bind and unbind attributes.
struct FakeSysfs {
  test::TempDir root;
  fs::path Driver(const std::string& driver) const { return root.path() / "bus/i2c/drivers" / driver; }
  fs::path Device(const std::string& device) const { return root.path() / "bus/i2c/devices" / device; }
  // The attributes start as empty plain files that do nothing when written, so whatever the code
  // under test writes stays there to be read back.
  void AddDriver(const std::string& driver) const {
    fs::create_directories(Driver(driver));
    root.WriteFile("bus/i2c/drivers/" + driver + "/bind", "");
    root.WriteFile("bus/i2c/drivers/" + driver + "/unbind", "");
  }
  void AddDevice(const std::string& device, const std::optional<std::string>& driver) const {
    fs::create_directories(Device(device));
    // The target is resolved from the folder that holds the link: from bus/i2c/devices/3-0040 four
    // steps up reach the root, then bus/i2c/drivers/tcpci leads down. The link is made even if
    // AddDriver was never called, and then it dangles.
    if (driver) fs::create_directory_symlink("../../../../bus/i2c/drivers/" + *driver, Device(device) / "driver");
  }
  std::string Written(const std::string& driver, const char* attribute) const {
    return test::ReadWhole(Driver(driver) / attribute);
  }
};

TEST(KernelDriverTest, NamesAsTheKernelNamesThem) {
  // The bus is written in decimal and the address as four hex digits padded with zeros, so bus 12
  // with 0x08 gives 12-0008.
  EXPECT_EQ(I2cDeviceName(0, 0x40), "0-0040");
  EXPECT_EQ(I2cDeviceName(12, 0x08), "12-0008");
  EXPECT_EQ(BusOfNode("/dev/i2c-0"), 0u);
  EXPECT_EQ(BusOfNode("/dev/i2c-13"), 13u);
  // Only a short, purely decimal number after the prefix counts: no digits, a trailing letter, a
  // further path, another naming scheme and eight digits each give no bus.
  for (const char* other : {"/dev/i2c-", "/dev/i2c-1a", "/dev/i2c-1/../0", "SIM\\I2C1", "/dev/i2c-12345678"}) {
    EXPECT_EQ(BusOfNode(other), std::nullopt) << other;
  }
}

TEST(KernelDriverTest, TheOwnerIsUnboundAndBoundAgainThroughItsAttributes) {
  FakeSysfs sysfs;
  sysfs.AddDriver("tcpci");
  sysfs.AddDevice("3-0040", "tcpci");
  sysfs.AddDevice("3-0050", std::nullopt);  // a device of the bus no driver took
  const std::optional<DriverBinding> owner = BoundDriver(sysfs.root.path(), 3, 0x40);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Driver, "tcpci");
  EXPECT_EQ(owner->Device, "3-0040");
  // Two ways to have no owner: 3-0050 exists without a driver link, while 4-0040 has no device
  // folder at all.
  EXPECT_EQ(BoundDriver(sysfs.root.path(), 3, 0x50), std::nullopt);
  EXPECT_EQ(BoundDriver(sysfs.root.path(), 4, 0x40), std::nullopt);

  ControllerDriverRelease release(sysfs.root.path(), 3, 0x40);
  EXPECT_EQ(release.Unbind(), "kernel driver tcpci unbound from 3-0040 for the update");
  EXPECT_EQ(sysfs.Written("tcpci", "unbind"), "3-0040");
  // Checked before BindAgain, so a write to bind during Unbind would show here.
  EXPECT_EQ(sysfs.Written("tcpci", "bind"), "");
  EXPECT_EQ(release.BindAgain(), "bound again afterwards");
  EXPECT_EQ(sysfs.Written("tcpci", "bind"), "3-0040");
  EXPECT_EQ(release.BindAgain(), "");  // once only

  // No driver owns the address: nothing is done, nothing is said.
  ControllerDriverRelease free(sysfs.root.path(), 3, 0x50);
  EXPECT_EQ(free.Unbind(), std::nullopt);
  EXPECT_EQ(free.BindAgain(), "");
}

TEST(KernelDriverTest, WhatCannotBeWrittenIsSaid) {
  {
    SCOPED_TRACE("no unbind attribute");
    FakeSysfs sysfs;
    // Without AddDriver the link dangles and there is no unbind file to open. The message can
    // still name lm75 because the link itself carries the name.
    sysfs.AddDevice("0-0040", "lm75");
    ControllerDriverRelease release(sysfs.root.path(), 0, 0x40);
    // A failed unbind still returns a text, with the reason in it; nullopt is kept for an address
    // without an owner.
    const std::optional<std::string> fact = release.Unbind();
    ASSERT_TRUE(fact);
    EXPECT_TRUE(fact->starts_with("kernel driver lm75 owns 0-0040, not unbound: cannot open ")) << *fact;
    EXPECT_EQ(release.BindAgain(), "");  // nothing was unbound
  }
  {
    SCOPED_TRACE("bind refused, and the driver not back");
    FakeSysfs sysfs;
    sysfs.AddDriver("lm75");
    sysfs.AddDevice("0-0040", "lm75");
    ControllerDriverRelease release(sysfs.root.path(), 0, 0x40);
    ASSERT_TRUE(release.Unbind());
    // The fake tree does not react to the write to unbind, so without this step the device would
    // still look bound when BindAgain runs.
    fs::remove(sysfs.Device("0-0040") / "driver");  // what the kernel does on unbind
    fs::remove(sysfs.Driver("lm75") / "bind");
    const std::string again = release.BindAgain();
    EXPECT_TRUE(again.starts_with("NOT bound again: cannot open ")) << again;
    // The path after the arrow lies in the temporary folder and differs from run to run, so the
    // comparison stops before it.
    EXPECT_NE(again.find("(bind it by hand: echo 0-0040 > "), std::string::npos) << again;
  }
  {
    SCOPED_TRACE("an unbind attribute that is a link is not followed");
    FakeSysfs sysfs;
    sysfs.AddDriver("lm75");
    sysfs.AddDevice("0-0040", "lm75");
    sysfs.root.WriteFile("elsewhere", "");
    fs::remove(sysfs.Driver("lm75") / "unbind");
    fs::create_symlink(sysfs.root.path() / "elsewhere", sysfs.Driver("lm75") / "unbind");
    ControllerDriverRelease release(sysfs.root.path(), 0, 0x40);
    const std::optional<std::string> fact = release.Unbind();
    ASSERT_TRUE(fact);
    EXPECT_NE(fact->find("not unbound"), std::string::npos) << *fact;
    // A write that followed the link would have left 0-0040 in this file.
    EXPECT_EQ(sysfs.root.ReadFile("elsewhere"), "");
  }
}

}  // namespace
}  // namespace pd::launcher
