// The i2c-dev backend against a fake kernel: listing and selecting adapters (SMBus-only ones
// left out, the default controller name), opening (exclusive, in use, failing calls), the messages of each transfer and the meaning of the kernel's
// fault codes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/i2c.h>

#include <cerrno>

#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/linux/linux_i2c.h"
#include "flashtool/os/console.h"
#include "tests/i2c/linux/fake_kernel.h"
#include "tests/support/capturing_console.h"

namespace pd::test {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps the order of the controllers, so comparing the result checks the sorting as well as the
// selection.
std::vector<std::string> Ids(const std::vector<I2cControllerInfo>& controllers) {
  std::vector<std::string> ids;
  for (const auto& c : controllers) ids.push_back(c.Id);
  return ids;
}

// Runs `call` and gives back the platform exception it raised.
template <typename Call>
PlatformException Raised(Call&& call) {
  try {
    call();
  } catch (const PlatformException& e) {
    // Returned by value, because the caught object ends with the handler.
    return e;
  }
  ADD_FAILURE() << "no PlatformException";
  // FAIL() cannot be used in a function that returns a value, so the failure is recorded and a
  // placeholder goes back. Its code 0 then also misses the nonzero errno the caller expects.
  return PlatformException(0, "");
}

// A slave that answers every read with 0xA0, 0xA1, ... and accepts every write.
int CountingSlave(std::vector<BusMessage>& messages) {
  for (BusMessage& m : messages) {
    if (!m.IsRead()) continue;
    // Counting restarts at 0xA0 for each message and wraps at a byte: index 255 gives 0x19F,
    // stored as 0x9F.
    for (std::size_t i = 0; i < m.Data.size(); ++i) m.Data[i] = static_cast<std::uint8_t>(0xA0 + i);
  }
  // Returning the full message count is how I2C_RDWR reports that nothing was cut short.
  return static_cast<int>(messages.size());
}

// Gives each test a fresh kernel and a platform on top of it. The kernel is declared first because
// members are built in that order and destroyed in reverse, so it outlives the platform that works
// through it.
class LinuxI2cTest : public ::testing::Test {
 protected:
  LinuxI2cTest() : platform(kernel) {}

  // One adapter at bus 1 with a slave at 0x40, opened.
  std::unique_ptr<I2cDevice> OpenSlave() {
    // Adds bus 1 itself, so a test calls this once and does not add adapter 1 on its own.
    kernel.AddAdapter(1, "Synopsys DesignWare I2C adapter").Bus = CountingSlave;
    return OpenDevice(platform, 0x40, true);
  }

  FakeKernel kernel;
  LinuxI2cPlatform platform;
};

// The adapters are added as 10, 2, 0, 3, 7 to prove the sorting is by number: sorted as text,
// "i2c-10" would come before "i2c-2".
TEST_F(LinuxI2cTest, ListsAdaptersInBusNumberOrderWithKernelNamesAndNodes) {
  kernel.AddAdapter(10, "i915 gmbus dpb");
  kernel.AddAdapter(2, "Synopsys DesignWare I2C adapter");
  kernel.AddAdapter(0, "SMBus I801 adapter at efa0");
  kernel.AddAdapter(3, "");
  kernel.AddAdapter(7, "AUX B/port B");
  kernel.UnreadableNames.insert(7);
  // Near misses that must not become controllers: no number, a letter before the digit, no prefix,
  // a letter after the digit. The fake mixes them in between the real names.
  kernel.OtherEntries = {"i2c-", "i2c-x1", "power", "i2c-4a"};

  const auto all = platform.FindAll(std::nullopt);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(Ids(all), (std::vector<std::string>{"/dev/i2c-0", "/dev/i2c-2", "/dev/i2c-3", "/dev/i2c-7", "/dev/i2c-10"}));
  EXPECT_EQ(all[0].FriendlyName, "SMBus I801 adapter at efa0");
  EXPECT_EQ(all[1].FriendlyName, "Synopsys DesignWare I2C adapter");
  EXPECT_EQ(all[2].FriendlyName, "");
  // An adapter whose name cannot be read stays in the list with an empty name, since its node may
  // still work.
  EXPECT_EQ(all[3].FriendlyName, "");  // name file gone
  EXPECT_EQ(all[4].FriendlyName, "i915 gmbus dpb");

  CapturingConsole console;
  ListControllers(platform, console);
  // An empty name is padded to the width of the "FriendlyName" heading, while longer names push
  // the id to the right.
  EXPECT_EQ(console.out,
            "  FriendlyName DeviceId\n"
            "  SMBus I801 adapter at efa0 /dev/i2c-0\n"
            "  Synopsys DesignWare I2C adapter /dev/i2c-2\n"
            "               /dev/i2c-3\n"
            "               /dev/i2c-7\n"
            "  i915 gmbus dpb /dev/i2c-10\n");
  // Listing opens nodes to ask what the adapters can do; a count above zero would mean one was
  // left open.
  EXPECT_EQ(kernel.OpenNodes(), 0u);
}

TEST_F(LinuxI2cTest, NoAdapterFolderMeansNoControllers) {
  kernel.AddAdapter(0, "adapter");
  // The fake now answers the listing with ENOENT, which has to read as "no controllers" and not as
  // an error, even though an adapter was added.
  kernel.ModuleLoaded = false;
  EXPECT_TRUE(platform.FindAll(std::nullopt).empty());
  CapturingConsole console;
  ListControllers(platform, console);
  EXPECT_EQ(console.out, "There are no I2C controllers on this system.\n");
  try {
    OpenDevice(platform, 0x40, true);
    FAIL() << "opened without a controller";
  } catch (const wexception& e) {
    EXPECT_EQ(e.message(), "I2C controller not found");
  }
}

TEST_F(LinuxI2cTest, UnreadableAdapterFolderIsAPlatformError) {
  kernel.AddAdapter(0, "adapter");
  // Unlike the missing folder, a folder that exists but cannot be listed must raise; an empty
  // result would hide a permission problem behind "no controllers".
  kernel.ListError = EACCES;
  const PlatformException e = Raised([&] { platform.FindAll(std::nullopt); });
  EXPECT_EQ(e.code(), EACCES);
  EXPECT_STREQ(e.what(), "Cannot list the I2C adapters in /sys/class/i2c-dev: Permission denied");
}

TEST_F(LinuxI2cTest, FriendlyNameSelectsByAdapterNameOrBusName) {
  kernel.AddAdapter(5, "Synopsys DesignWare I2C adapter");
  // Bus 1 carries the name "i2c-3", so that search matches bus 1 by adapter name and bus 3 by bus
  // name. Both are expected, in number order.
  kernel.AddAdapter(1, "i2c-3");  // a name that looks like another bus's
  kernel.AddAdapter(3, "Synopsys DesignWare I2C adapter");
  kernel.AddAdapter(4, "SMBus PIIX4 adapter port 0");

  EXPECT_EQ(Ids(platform.FindAll("Synopsys DesignWare I2C adapter")),
            (std::vector<std::string>{"/dev/i2c-3", "/dev/i2c-5"}));
  EXPECT_EQ(Ids(platform.FindAll("i2c-3")), (std::vector<std::string>{"/dev/i2c-1", "/dev/i2c-3"}));
  EXPECT_EQ(Ids(platform.FindAll("i2c-4")), (std::vector<std::string>{"/dev/i2c-4"}));
  // Names match whole and as text: the start of a name, the node's path and "i2c-04" for bus 4 all
  // find nothing.
  EXPECT_TRUE(platform.FindAll("Synopsys DesignWare").empty());
  EXPECT_TRUE(platform.FindAll("/dev/i2c-4").empty());
  EXPECT_TRUE(platform.FindAll("i2c-04").empty());

  auto device = OpenDeviceByName(platform, 0x40, std::string("i2c-4"));
  EXPECT_EQ(device->DeviceId(), "/dev/i2c-4");
  // OpenDeviceByName is given no speed here, and fast mode is what comes out.
  EXPECT_EQ(device->ConnectionSettings().BusSpeed, I2cBusSpeed::FastMode);
  try {
    OpenDeviceByName(platform, 0x40, std::string("i2c-9"));
    FAIL() << "opened a bus that is not there";
  } catch (const wexception& e) {
    EXPECT_EQ(e.message(), "I2C controller not found");
  }
}

TEST_F(LinuxI2cTest, OpensTheNodeReadWriteLockedAndKeepsTheSettings) {
  kernel.AddAdapter(1, "adapter");
  {
    // The inner block ends the device's life before the checks after it, which count the nodes
    // still open.
    auto device = OpenDevice(platform, 0x40, false);
    EXPECT_EQ(device->DeviceId(), "/dev/i2c-1");
    EXPECT_EQ(device->ConnectionSettings().SlaveAddress, 0x40u);
    EXPECT_EQ(device->ConnectionSettings().BusSpeed, I2cBusSpeed::StandardMode);
    EXPECT_TRUE(device->ConnectionSettings().Exclusive);
    // Asked what it can do (read only), then opened read-write.
    ASSERT_EQ(kernel.OpenFlags.size(), 2u);
    // The access mode has to be masked out and compared, because O_RDONLY is 0 on Linux and cannot
    // be tested as a bit.
    EXPECT_EQ(kernel.OpenFlags[0] & O_ACCMODE, O_RDONLY);
    EXPECT_EQ(kernel.OpenFlags[1] & O_ACCMODE, O_RDWR);
    // Without O_CLOEXEC a program started by the tool would inherit the descriptor, and the flock
    // would stay held for as long as that program kept it.
    EXPECT_NE(kernel.OpenFlags[0] & O_CLOEXEC, 0);
    EXPECT_NE(kernel.OpenFlags[1] & O_CLOEXEC, 0);
    // Two opens but one node left: the read-only one has already been closed.
    EXPECT_EQ(kernel.OpenNodes(), 1u);
  }
  // Releasing the device closes the node; opening makes no transfer.
  EXPECT_EQ(kernel.OpenNodes(), 0u);
  // Choosing the slave address is an ioctl that puts nothing on the bus, so a wrong address would
  // not show up until the first transfer.
  EXPECT_TRUE(kernel.Transfers.empty());
}

TEST_F(LinuxI2cTest, AddressHeldByAnotherToolOrAKernelDriverIsInUse) {
  // The address is owned but has no entry in DriverNames, so the driver's link cannot be read and
  // the general message is expected.
  kernel.AddAdapter(1, "adapter").DriverOwned = {0x50};
  const std::string inUse = " on bus /dev/i2c-1 is in use. Please ensure that no other applications are using I2C.";

  // A kernel driver owns 0x50.
  try {
    OpenDevice(platform, 0x50, true);
    FAIL() << "opened an address a driver owns";
  } catch (const wexception& e) {
    EXPECT_EQ(e.message(), "Slave address 0x50" + inUse);
  }
  // The refusal comes after the node was opened, so the failed attempt has to close it again.
  EXPECT_EQ(kernel.OpenNodes(), 0u);

  // Another flash tool (its own platform on the same kernel) holds the node.
  LinuxI2cPlatform otherTool(kernel);
  {
    auto held = OpenDevice(otherTool, 0x40, true);
    try {
      // A different address on purpose: the lock covers the whole node, so holding 0x40 keeps 0x4A
      // out too.
      OpenDevice(platform, 0x4A, true);
      FAIL() << "opened a node another tool holds";
    } catch (const wexception& e) {
      EXPECT_EQ(e.message(), "Slave address 0x4a" + inUse);
    }
    // The one node left belongs to the holder; the refused attempt closed its own and did not
    // disturb the lock.
    EXPECT_EQ(kernel.OpenNodes(), 1u);
  }
  // Once the other tool lets go, the node opens again.
  EXPECT_NE(OpenDevice(platform, 0x40, true), nullptr);
  EXPECT_TRUE(kernel.Transfers.empty());
}

// I2C_FUNC_I2C is the bit missing here, the one that says an adapter takes plain I2C messages.
// I2C_FUNC_SMBUS_I2C_BLOCK does not stand in for it, despite its name.
constexpr unsigned long kSmbusOnly = I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA |
                                    I2C_FUNC_SMBUS_WORD_DATA | I2C_FUNC_SMBUS_BLOCK_DATA | I2C_FUNC_SMBUS_I2C_BLOCK;

// A PC's usual mix: the chipset's SMBus-only adapter first, then one whose node this user may
// not open, then the I2C adapter the PD controller sits on.
void AddPcAdapters(FakeKernel& k) {
  // AddAdapter grants plain I2C, so the mask is replaced afterwards.
  k.AddAdapter(0, "SMBus I801 adapter at efa0").Functions = kSmbusOnly;
  k.AddAdapter(1, "Synopsys DesignWare I2C adapter");
  // The error is tied to the path, so it hits the read-only query as well as the read-write open:
  // this adapter can be neither asked nor used.
  k.OpenErrors["/dev/i2c-1"] = EACCES;
  k.AddAdapter(2, "Synopsys DesignWare I2C adapter").Bus = CountingSlave;
}

TEST_F(LinuxI2cTest, OnlyAdaptersThatCanDoPlainI2cAreControllers) {
  AddPcAdapters(kernel);

  CapturingConsole console;
  ListControllers(platform, console);
  // Bus 0 answered and is left out; bus 1 could not be asked and stays. Dropping it would turn a
  // permission problem into a missing controller.
  EXPECT_EQ(console.out,
            "  FriendlyName DeviceId\n"
            "  Synopsys DesignWare I2C adapter /dev/i2c-1\n"
            "  Synopsys DesignWare I2C adapter /dev/i2c-2\n");
  // The capability filter holds for searches by adapter name and by bus name too, so naming an
  // SMBus-only adapter does not bring it back.
  EXPECT_TRUE(platform.FindAll("SMBus I801 adapter at efa0").empty());
  EXPECT_TRUE(platform.FindAll("i2c-0").empty());
  EXPECT_EQ(kernel.OpenNodes(), 0u);

  // The first controller is the one that cannot be asked: opening it says why.
  const PlatformException e = Raised([&] { OpenDevice(platform, 0x40, true); });
  EXPECT_EQ(e.code(), EACCES);
  EXPECT_STREQ(e.what(), "Cannot open /dev/i2c-1: Permission denied");

  auto device = OpenDeviceByName(platform, 0x40, std::string("i2c-2"));
  EXPECT_EQ(device->DeviceId(), "/dev/i2c-2");
  EXPECT_EQ(device->WritePartial(Bytes{0x01, 0x02}).Status, I2cTransferStatus::FullTransfer);
  try {
    OpenDeviceByName(platform, 0x40, std::string("SMBus I801 adapter at efa0"));
    FAIL() << "opened an SMBus-only adapter by name";
  } catch (const wexception& w) {
    EXPECT_EQ(w.message(), "I2C controller not found");
  }

  // An adapter that tells nothing when asked (the node is no i2c-dev node) is kept too.
  FakeKernel k;
  k.AddAdapter(4, "adapter");
  // Here the open succeeds and the query itself fails, the other way of learning nothing about an
  // adapter.
  k.FuncsError = ENOTTY;
  EXPECT_EQ(Ids(LinuxI2cPlatform(k).FindAll(std::nullopt)), (std::vector<std::string>{"/dev/i2c-4"}));
}

// FromId takes the id directly and does not go through the filtered listing, so the opening has to
// check the capability itself and say what is wrong.
TEST_F(LinuxI2cTest, OpeningAnSmbusOnlyAdapterByItsIdIsRefused) {
  kernel.AddAdapter(0, "SMBus I801 adapter at efa0").Functions = kSmbusOnly;
  I2cConnectionSettings settings;
  settings.SlaveAddress = 0x40;
  const PlatformException e = Raised([&] { platform.FromId("/dev/i2c-0", settings); });
  EXPECT_EQ(e.code(), EOPNOTSUPP);
  EXPECT_STREQ(e.what(), "The I2C adapter /dev/i2c-0 can do SMBus transfers only; the flash tool needs plain I2C transfers");
  // The adapter's answer needs an open node, so the refusal must close it again.
  EXPECT_EQ(kernel.OpenNodes(), 0u);
  EXPECT_TRUE(kernel.Transfers.empty());
}

TEST_F(LinuxI2cTest, DefaultControllerNameNarrowsEveryOperationButTheShellsName) {
  // Each name is the platform's default controller name, with the ids that a search without a name
  // must then return.
  const struct {
    const char* name;
    std::vector<std::string> ids;
  } cases[] = {
      {"i2c-2", {"/dev/i2c-2"}},
      {"Synopsys DesignWare I2C adapter", {"/dev/i2c-1", "/dev/i2c-2"}},
      {"i2c-0", {}},  // SMBus-only: no controller
      {"i2c-7", {}},
      {"Synopsys", {}},
      {"", {"/dev/i2c-1", "/dev/i2c-2"}},  // empty: not set
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A kernel for each case, because AddPcAdapters adds the same bus numbers every time.
    FakeKernel k;
    AddPcAdapters(k);
    LinuxI2cPlatform p(k, std::string(c.name));
    EXPECT_EQ(Ids(p.FindAll(std::nullopt)), c.ids);
  }

  // By bus name: the one-letter operations' opener, the shell without a name and the listing.
  AddPcAdapters(kernel);
  LinuxI2cPlatform byBus(kernel, std::string("i2c-2"));
  // The returned device is a temporary that dies at the end of the statement, which releases the
  // lock before the next line opens the same node.
  EXPECT_EQ(OpenDevice(byBus, 0x40, false)->DeviceId(), "/dev/i2c-2");
  // An empty name counts as none given, so the platform's default still decides.
  EXPECT_EQ(OpenDeviceByName(byBus, 0x40, std::string())->DeviceId(), "/dev/i2c-2");
  CapturingConsole console;
  ListControllers(byBus, console);
  EXPECT_EQ(console.out, "  FriendlyName DeviceId\n  Synopsys DesignWare I2C adapter /dev/i2c-2\n");

  // A friendly name on the command line wins over it.
  const PlatformException e = Raised([&] { OpenDeviceByName(byBus, 0x40, std::string("i2c-1")); });
  // Bus 1 refuses to open, so this very error proves that the given name was followed and not the
  // default "i2c-2".
  EXPECT_STREQ(e.what(), "Cannot open /dev/i2c-1: Permission denied");

  // A name that matches nothing.
  LinuxI2cPlatform wrong(kernel, std::string("i2c-5"));
  // The unary plus turns both lambdas into plain function pointers of one type, which the braced
  // list needs to deduce its element type.
  for (auto open : {+[](I2cPlatform& p) { OpenDevice(p, 0x40, true); },
                    +[](I2cPlatform& p) { OpenDeviceByName(p, 0x40, std::nullopt); }}) {
    try {
      open(wrong);
      FAIL() << "opened with a controller name that matches nothing";
    } catch (const wexception& w) {
      EXPECT_EQ(w.message(), "I2C controller not found");
    }
  }
}

// The in-use message names the kernel driver bound to the address, as sysfs links it, and how to
// let it go; a driver whose link cannot be read leaves the message as before.
TEST_F(LinuxI2cTest, AnAddressAKernelDriverOwnsNamesTheDriver) {
  // A two-digit bus shows that the number is carried whole into "13-0040"; sysfs pads the address
  // to four hex digits, while the message writes it as 0x40.
  FakeKernel::Adapter& a = kernel.AddAdapter(13, "Synopsys DesignWare I2C adapter");
  a.DriverOwned = {0x40, 0x08};
  // Address 0x08 is owned as well but gets no name here, so the second half of the test meets a
  // link that cannot be read.
  a.DriverNames = {{0x40, "tcpci"}};
  try {
    OpenDevice(platform, 0x40, true);
    FAIL() << "opened an address a driver owns";
  } catch (const wexception& e) {
    // The fake's link ends in "/drivers/tcpci"; the driver's name is its last component.
    EXPECT_EQ(e.message(),
              "Slave address 0x40 on bus /dev/i2c-13 is in use by the kernel driver tcpci (device 13-0040). The update "
              "package unbinds it for its run and binds it again; by hand: echo 13-0040 > "
              "/sys/bus/i2c/drivers/tcpci/unbind, and afterwards the same to its bind");
  }
  try {
    OpenDevice(platform, 0x08, true);
    FAIL() << "opened an address a driver owns";
  } catch (const wexception& e) {
    EXPECT_EQ(e.message(),
              "Slave address 0x8 on bus /dev/i2c-13 is in use. Please ensure that no other applications are using I2C.");
  }
  EXPECT_EQ(kernel.OpenNodes(), 0u);
}

// The firmware path names an adapter whatever its number and name; the listing shows it.
TEST_F(LinuxI2cTest, TheFirmwarePathNamesAnAdapterAndTheListingShowsIt) {
  AddPcAdapters(kernel);
  // The doubled backslash is C++ escaping; the path itself starts with a single one.
  kernel.adapter(1).FirmwarePath = "\\_SB_.PCI0.I2C0";
  kernel.adapter(2).FirmwarePath = "\\_SB_.PCI0.I2C1";
  CapturingConsole console;
  ListControllers(platform, console);
  // The path follows the id on the same line, so the newline that the fake appends to it must have
  // been stripped.
  EXPECT_EQ(console.out,
            "  FriendlyName DeviceId\n"
            "  Synopsys DesignWare I2C adapter /dev/i2c-1 \\_SB_.PCI0.I2C0\n"
            "  Synopsys DesignWare I2C adapter /dev/i2c-2 \\_SB_.PCI0.I2C1\n");
  // Both adapters carry the same name, so the firmware path is what tells them apart here.
  EXPECT_EQ(Ids(platform.FindAll(std::string("\\_SB_.PCI0.I2C1"))), std::vector<std::string>{"/dev/i2c-2"});
  EXPECT_TRUE(platform.FindAll(std::string("\\_SB_.PCI0")).empty());  // whole paths only
  // The default controller name accepts a firmware path just as a search does.
  LinuxI2cPlatform byPath(kernel, std::string("\\_SB_.PCI0.I2C1"));
  EXPECT_EQ(OpenDevice(byPath, 0x40, true)->DeviceId(), "/dev/i2c-2");
}

TEST_F(LinuxI2cTest, FailingCallsWhileOpeningRaiseTheSystemMessage) {
  struct Case {
    const char* what;
    std::function<void(FakeKernel&)> script;
    std::uint32_t address;
    int code;
    const char* message;
  };
  // The cases follow the steps of opening: open the node, ask its functions, lock it, set the
  // slave address. Address 0x140 needs no script, since the fake itself answers EINVAL above 0x7F.
  const Case cases[] = {
      {"no permission", [](FakeKernel& k) { k.OpenErrors["/dev/i2c-1"] = EACCES; }, 0x40, EACCES,
       "Cannot open /dev/i2c-1: Permission denied"},
      {"node missing", [](FakeKernel& k) { k.OpenErrors["/dev/i2c-1"] = ENOENT; }, 0x40, ENOENT,
       "Cannot open /dev/i2c-1: No such file or directory"},
      {"not an i2c-dev node", [](FakeKernel& k) { k.FuncsError = ENOTTY; }, 0x40, ENOTTY,
       "Cannot read what the I2C adapter /dev/i2c-1 can do: Inappropriate ioctl for device"},
      {"lock refused", [](FakeKernel& k) { k.FlockError = ENOLCK; }, 0x40, ENOLCK,
       "Cannot lock /dev/i2c-1: No locks available"},
      {"address beyond 7 bits", [](FakeKernel&) {}, 0x140, EINVAL,
       "Cannot use slave address 0x140 on /dev/i2c-1: Invalid argument"},
      {"adapter gone", [](FakeKernel& k) { k.SlaveError = ENODEV; }, 0x40, ENODEV,
       "Cannot use slave address 0x40 on /dev/i2c-1: No such device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new kernel for each case keeps one case's scripted error from failing the next.
    FakeKernel k;
    k.AddAdapter(1, "adapter");
    c.script(k);
    LinuxI2cPlatform p(k);
    const PlatformException e = Raised([&] { OpenDevice(p, c.address, true); });
    EXPECT_EQ(e.code(), c.code);
    EXPECT_STREQ(e.what(), c.message);
    // The later steps fail with the node already open, so this checks that each of those paths
    // closes it.
    EXPECT_EQ(k.OpenNodes(), 0u);
  }
}

TEST_F(LinuxI2cTest, EachTransferIsOneCallWithItsMessages) {
  auto device = OpenSlave();
  const Bytes out{0xFF, 0x01, 0x02};
  Bytes in(4, 0);

  I2cTransferResult r = device->WritePartial(out);
  EXPECT_EQ(r.Status, I2cTransferStatus::FullTransfer);
  EXPECT_EQ(r.BytesTransferred, 3u);

  r = device->WriteReadPartial(Bytes{0x03, 0x10}, in);
  EXPECT_EQ(r.Status, I2cTransferStatus::FullTransfer);
  // The count covers both messages: 2 bytes written and 4 read.
  EXPECT_EQ(r.BytesTransferred, 6u);
  EXPECT_EQ(in, (Bytes{0xA0, 0xA1, 0xA2, 0xA3}));

  Bytes one(1, 0);
  r = device->ReadPartial(one);
  EXPECT_EQ(r.Status, I2cTransferStatus::FullTransfer);
  EXPECT_EQ(r.BytesTransferred, 1u);
  EXPECT_EQ(one, (Bytes{0xA0}));

  // Three transfers, three calls: a write-read split into two calls would make four and lose the
  // repeated start.
  ASSERT_EQ(kernel.Transfers.size(), 3u);
  EXPECT_EQ(kernel.Transfers[0], (std::vector<LoggedMessage>{{0x40, 0, {0xFF, 0x01, 0x02}}}));
  // Write, repeated start, read: both messages in one call.
  EXPECT_EQ(kernel.Transfers[1], (std::vector<LoggedMessage>{{0x40, 0, {0x03, 0x10}},
                                                             {0x40, I2C_M_RD, {0xA0, 0xA1, 0xA2, 0xA3}}}));
  EXPECT_EQ(kernel.Transfers[2], (std::vector<LoggedMessage>{{0x40, I2C_M_RD, {0xA0}}}));
}

TEST_F(LinuxI2cTest, LongestTransfersOfTheToolPassWhole) {
  auto device = OpenSlave();
  Bytes page(130);
  // A rising pattern of 0 to 129 makes a dropped, doubled or shifted byte show in the logged
  // message.
  for (std::size_t i = 0; i < page.size(); ++i) page[i] = static_cast<std::uint8_t>(i);
  Bytes in(256, 0);
  EXPECT_EQ(device->WritePartial(page).BytesTransferred, 130u);
  // 2 written and 256 read give 258, a count that no longer fits in a byte.
  EXPECT_EQ(device->WriteReadPartial(Bytes{0xFF, 0x05}, in).BytesTransferred, 258u);
  ASSERT_EQ(kernel.Transfers.size(), 2u);
  EXPECT_EQ(kernel.Transfers[0][0].Bytes, page);
  EXPECT_EQ(kernel.Transfers[1][1].Bytes.size(), 256u);
  // The cast wraps 0xA0 + 255 to 0x9F, as the slave's own cast does.
  EXPECT_EQ(in[255], static_cast<std::uint8_t>(0xA0 + 255));
}

TEST_F(LinuxI2cTest, BusFaultsReadAsTransferStatuses) {
  auto device = OpenSlave();
  const struct {
    int error;
    I2cTransferStatus status;
  } cases[] = {
      {ENXIO, I2cTransferStatus::SlaveAddressNotAcknowledged},  // address phase not acknowledged
      {EREMOTEIO, I2cTransferStatus::PartialTransfer},          // data byte not acknowledged
      {ETIMEDOUT, I2cTransferStatus::ClockStretchTimeout},      // slave held the clock too long
      {EAGAIN, I2cTransferStatus::UnknownError},                // arbitration lost
      {EBUSY, I2cTransferStatus::UnknownError},                 // bus busy too long
      {EIO, I2cTransferStatus::UnknownError},                   // some other failure on the bus
      {EPROTO, I2cTransferStatus::UnknownError},                // slave broke the protocol
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    Bytes in{0x55, 0x55};
    // One answer for each of the three transfers below. They are taken ahead of the bus, so
    // CountingSlave is not run and cannot fill the buffer.
    kernel.RdwrAnswers = {-c.error, -c.error, -c.error};
    const I2cTransferResult write = device->WritePartial(Bytes{0x01, 0x02});
    const I2cTransferResult read = device->ReadPartial(in);
    const I2cTransferResult writeRead = device->WriteReadPartial(Bytes{0x01}, in);
    for (const I2cTransferResult& r : {write, read, writeRead}) {
      EXPECT_EQ(r.Status, c.status);
      // The errno does not say how many bytes moved, so even the partial status reports 0.
      EXPECT_EQ(r.BytesTransferred, 0u);
    }
    // The 0x55 filling must survive: a failed read hands nothing back.
    EXPECT_EQ(in, (Bytes{0x55, 0x55}));
  }
}

TEST_F(LinuxI2cTest, WriteReadStoppedAfterTheWriteIsPartial) {
  auto device = OpenSlave();
  // The handler can be swapped while the device is open, because the fake looks the adapter up at
  // each call. Returning 1 of 2 messages says the write was done and the read was not.
  kernel.adapter(1).Bus = [](std::vector<BusMessage>&) { return 1; };
  Bytes in(4, 0);
  const I2cTransferResult r = device->WriteReadPartial(Bytes{0x03, 0x10}, in);
  EXPECT_EQ(r.Status, I2cTransferStatus::PartialTransfer);
  // The finished write message counts with its 2 bytes, the read with none.
  EXPECT_EQ(r.BytesTransferred, 2u);
}

TEST_F(LinuxI2cTest, FailingTransferCallsRaiseTheSystemMessage) {
  auto device = OpenSlave();
  // These errors speak of the call or the adapter rather than of a slave's answer, so they must
  // raise and not come back as a transfer status.
  const struct {
    int error;
    const char* message;
  } cases[] = {
      {EINVAL, "I2C transfer on /dev/i2c-1: Invalid argument"},
      {EOPNOTSUPP, "I2C transfer on /dev/i2c-1: Operation not supported"},
      {ENODEV, "I2C transfer on /dev/i2c-1: No such device"},
      {ESHUTDOWN, "I2C transfer on /dev/i2c-1: Cannot send after transport endpoint shutdown"},
      {EFAULT, "I2C transfer on /dev/i2c-1: Bad address"},
      {ENOMEM, "I2C transfer on /dev/i2c-1: Cannot allocate memory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The single write uses this answer up, so the queue is empty again for the next case and for
    // the reads after the loop.
    kernel.RdwrAnswers = {-c.error};
    const PlatformException e = Raised([&] { device->WritePartial(Bytes{0x01, 0x02}); });
    EXPECT_EQ(e.code(), c.error);
    EXPECT_STREQ(e.what(), c.message);
  }

  // A buffer longer than a message can say is refused before the kernel is asked; the kernel
  // itself refuses one of 8193 bytes.
  const std::size_t before = kernel.Transfers.size();
  // A message's length field has 16 bits: 70000 would be cut to 4464, which the kernel would
  // accept as a much shorter read.
  Bytes huge(70000);
  const PlatformException tooLong = Raised([&] { device->ReadPartial(huge); });
  EXPECT_EQ(tooLong.code(), EINVAL);
  EXPECT_STREQ(tooLong.what(), "I2C transfer of 70000 bytes on /dev/i2c-1: Invalid argument");
  // An unchanged log fits a refusal made ahead of the call.
  EXPECT_EQ(kernel.Transfers.size(), before);
  // 8193 fits the length field, so this one does reach the fake's Transfer, whose limit is 8192
  // bytes a message.
  Bytes big(8193);
  EXPECT_EQ(Raised([&] { device->ReadPartial(big); }).code(), EINVAL);
}

}  // namespace
}  // namespace pd::test
