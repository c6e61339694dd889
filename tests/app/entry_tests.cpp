// The command line: help, listing, address parsing, dispatch by argument count and letter, the
// refusals with their messages and exit codes, and which connection each operation opens.
#include <gtest/gtest.h>

#include "tests/support/capturing_console.h"
#include "tests/support/tool_fixture.h"

namespace pd::test {
namespace {

// Compared as a whole with the tool's output, so a change of one space in the help text must be
// made here too.
const std::string kUsage =
    "BusProbe: Command line I2C testing utility\n"
    "Usage: KVOZEROvu [-list] SlaveAddress [FriendlyName]\n"
    "\n"
    "  -list          List available I2C controllers and exit.\n"
    "  SlaveAddress   The slave address of the device with which you\n"
    "                 wish to communicate. This is a required parameter.\n"
    "  FriendlyName   The friendly name of the I2C controller over\n"
    "                 which you wish to communicate. This parameter is\n"
    "                 optional and defaults to the first enumerated\n"
    "                 I2C controller.\n"
    "\n"
    "Examples:\n"
    "  List available I2C controllers and exit:\n"
    "    KVOZEROvu -list\n"
    "\n"
    "  Open connection on the first enumerated controller to slave address 0x57:\n"
    "    KVOZEROvu 0x57\n"
    "\n"
    "  Open connection on I2C1 to slave address 0x57:\n"
    "    KVOZEROvu 0x57 I2C1\n";

// Expected both when the bus has no controller at all and when a name matches none of those
// present.
const std::string kNotFound = "Error: I2C controller not found\n";

// One run of the tool: the arguments after the program name, and the exact text and exit code they
// must give.
struct Row {
  std::vector<std::string> args;
  std::string out;
  std::string err;
  // Stated for each row because it does not follow from the error text: an unknown letter after a
  // file name prints "CMD fail" and still exits with 0.
  int exit;
};

// Without any controller: every path that opens a connection ends in the not-found error, so
// what a row prints before that shows where the dispatch went.
TEST(CommandLine, DispatchWithoutController) {
  const std::string cmdFail = "Command Set Fail,EXIT!\n";
  // The number of arguments picks the form: three end in an operation letter, four put a file name
  // before it, five a file name and a block count. With six or more, a W as third argument means a
  // manual command and anything else the shell. In the manual rows the counts are checked before
  // "Manual CMD!!" is printed, so a refusal leaves the output empty. A send count of 17 with one
  // byte given is refused for its range, so that check comes before the one for missing bytes.
  const std::vector<Row> rows = {
      {{}, kUsage, "Missing required command line parameter SlaveAddress\n\n", 1},
      {{"-H"}, kUsage, "", 0},
      {{"/?", "extra", "args"}, kUsage, "", 0},
      {{"-?"}, kUsage, "", 0},
      {{"/h"}, kUsage, "", 0},
      {{"-LIST", "x", "y"}, "There are no I2C controllers on this system.\n", "", 0},
      {{"-l"}, "There are no I2C controllers on this system.\n", "", 0},
      {{"0x40z", "1", "V"}, "", "Expecting integer: 0x40z\nType 'KVOZEROvu -h' for usage\n", 1},
      {{"4O"}, "", "Expecting integer: 4O\nType 'KVOZEROvu -h' for usage\n", 1},
      {{"-list2"}, "", "Expecting integer: -list2\nType 'KVOZEROvu -h' for usage\n", 1},
      {{"0x40"}, "", "Error: Missing command line parameters: an operation must follow the slave address and the bus speed\n", 1},
      {{"0x40", "1"}, "", "Error: Missing command line parameters: an operation must follow the slave address and the bus speed\n", 1},
      {{"0x40", "1", "v"}, "Check Fw version\n", kNotFound, 1},
      {{"0x40", "1", "R"}, "Run Test!!\n", kNotFound, 1},
      {{"0x40", "1", "e"}, "Exit TCPC Mode!!\n", kNotFound, 1},
      {{"0x40", "1", "C"}, "Erase Flash!!\n", kNotFound, 1},
      {{"0x40", "1", "VV"}, cmdFail, "", 1},
      {{"0x40", "1", "W"}, cmdFail, "", 1},
      {{"0x40", "1", "missing.bin", "W"}, "", kNotFound, 1},
      {{"0x40", "1", "missing.bin", "X"}, "", "CMD fail\n\n", 0},
      {{"0x40", "1", "file", "3", "X"}, "", "", 0},
      {{"0x40", "1", "file", "3", "l"}, "", kNotFound, 1},
      {{"0x40", "1", "W", "1", "2", "B6"}, "Manual CMD!!\n", kNotFound, 1},
      {{"0x40", "1", "w", "0", "0", "zz", "extra"}, "Manual CMD!!\n", kNotFound, 1},
      {{"0x40", "1", "W", "17", "0", "B6"}, "", "Error: Send count 17 is out of range [0, 16]\n", 1},
      {{"0x40", "1", "W", "-1", "0", "B6"}, "", "Error: Send count -1 is out of range [0, 16]\n", 1},
      {{"0x40", "1", "W", "1", "256", "B6"}, "", "Error: Read count 256 is out of range [0, 255]\n", 1},
      {{"0x40", "1", "W", "1", "-2", "B6"}, "", "Error: Read count -2 is out of range [0, 255]\n", 1},
      {{"0x40", "1", "W", "3", "0", "B6", "00"}, "", "Error: Missing command line parameters: send count 3 needs 3 bytes to send, 2 given\n", 1},
      {{"0x40", "I2C1", "x", "y", "z", "w"}, "", kNotFound, 1},
  };
  for (const Row& row : rows) {
    // A new fixture for each row, so the openings and transfers checked below belong to that row
    // alone.
    ToolFixture tool;
    ToolRun r = tool.Run(row.args);
    // Brackets keep the argument boundaries visible in a failure message, as in [0x40][1][V].
    std::string label;
    for (const auto& a : row.args) label += "[" + a + "]";
    EXPECT_EQ(r.Out, row.out) << label;
    EXPECT_EQ(r.Err, row.err) << label;
    EXPECT_EQ(r.ExitCode, row.exit) << label;
    // Holds for the not-found rows too: the search for a controller fails before an opening is
    // recorded.
    EXPECT_TRUE(tool.bus.Openings.empty()) << label;
    EXPECT_TRUE(tool.bus.Transfers.empty()) << label;
  }
}

// Each operation opens the slave address it was given, at the speed argument 2 asks for; the
// shell always opens at 400 kHz on the named controller. A held address stops every opening with
// the in-use message, before any transfer.
TEST(CommandLine, AddressSpeedAndControllerOfEachOpening) {
  // What the single opening of a run must ask for; `bus` is the controller's id as the in-use
  // message prints it, not its friendly name.
  struct OpenRow {
    std::vector<std::string> args;
    std::uint32_t address;
    I2cBusSpeed speed;
    std::string bus;
  };
  // The address is read with C prefixes: 64, 0100 (octal) and 0x40 are all 0x40, and a leading
  // blank or plus sign is accepted. The speed argument is compared as text: "1" gives fast mode,
  // while "01" or a controller name gives standard mode. So "I2C1" before the letter C does not
  // select that controller, and the run stays on the first one.
  const std::vector<OpenRow> rows = {
      {{"0x40", "1", "V"}, 0x40, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
      {{"64", "1", "V"}, 0x40, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
      {{"0100", "1", "V"}, 0x40, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
      {{" +0x40", "1", "V"}, 0x40, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
      {{"", "1", "V"}, 0x0, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
      {{"0x40", "01", "R"}, 0x40, I2cBusSpeed::StandardMode, "FAKE\\I2C0"},
      {{"0x40", "0", "E"}, 0x40, I2cBusSpeed::StandardMode, "FAKE\\I2C0"},
      {{"0x40", "I2C1", "C"}, 0x40, I2cBusSpeed::StandardMode, "FAKE\\I2C0"},
      {{"0x40", "1", "image.bin", "W"}, 0x40, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
      {{"0x40", "0", "out.bin", "2", "L"}, 0x40, I2cBusSpeed::StandardMode, "FAKE\\I2C0"},
      {{"0x40", "1", "W", "1", "0", "B6"}, 0x40, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
      {{"0x4A", "I2C0", "x", "y", "z", "w"}, 0x4A, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
      {{"0x08", "I2C1", "x", "y", "z", "w"}, 0x08, I2cBusSpeed::FastMode, "FAKE\\I2C1"},
      {{"0x40", "", "x", "y", "z", "w"}, 0x40, I2cBusSpeed::FastMode, "FAKE\\I2C0"},
  };
  for (const OpenRow& row : rows) {
    ToolFixture tool;
    // Two controllers are needed to tell a run that takes the first one from a shell run that
    // takes the named one.
    for (const char* name : {"I2C0", "I2C1"}) {
      auto& c = tool.bus.AddController(name);
      // Holds every address used in the rows, so each run stops at its opening whatever the
      // operation would do next.
      c.InUse = {0x0, 0x08, 0x40, 0x4A};
    }
    ToolRun r = tool.Run(row.args);
    std::string label;
    for (const auto& a : row.args) label += "[" + a + "]";
    // An assertion that ends the test, because the checks below index the first opening. The
    // refused attempt is still recorded, and a count of one also shows that it is not retried.
    ASSERT_EQ(tool.bus.Openings.size(), 1u) << label;
    EXPECT_EQ(tool.bus.Openings[0].SlaveAddress, row.address) << label;
    EXPECT_EQ(tool.bus.Openings[0].BusSpeed, row.speed) << label;
    char hex[16];
    // The message has lower-case digits without padding: 0x4A appears as 0x4a and 0x08 as 0x8.
    std::snprintf(hex, sizeof hex, "%x", row.address);
    EXPECT_EQ(r.Err, "Error: Slave address 0x" + std::string(hex) + " on bus " + row.bus +
                         " is in use. Please ensure that no other applications are using I2C.\n")
        << label;
    EXPECT_EQ(r.ExitCode, 1) << label;
    EXPECT_TRUE(tool.bus.Transfers.empty()) << label;
  }
}

TEST(CommandLine, ShellOnUnknownControllerNameIsNotFound) {
  ToolFixture tool;
  tool.bus.AddController("I2C0");
  // Six arguments without a W in third place start the shell, which must not fall back to the I2C0
  // that is present.
  ToolRun r = tool.Run({"0x40", "I2C7", "x", "y", "z", "w"});
  EXPECT_EQ(r.Err, kNotFound);
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_TRUE(tool.bus.Openings.empty());
}

// W opens the connection first and reads the image after it; an unreadable image releases the
// connection without a transfer.
TEST(CommandLine, UpdateWithUnreadableImage) {
  struct ImageRow {
    std::string content;  // "<missing>": no file; "<short>": one that gives fewer bytes than its size
    std::string reason;
  };
  std::vector<ImageRow> rows = {{"<missing>", "open Bin file fail\n\n"}, {"", "Bin file is empty\n\n"}};
#ifndef _WIN32
  // A sysfs attribute's size is a page, its text a few bytes: an image cut while it is read.
  const std::filesystem::path attribute = "/sys/devices/system/cpu/online";
  // With an error code the file queries do not throw, so a system without this attribute just
  // leaves the row out.
  std::error_code ec;
  // The reported size must be well above the few bytes of text, or the read would not come up
  // short.
  if (std::filesystem::is_regular_file(attribute, ec) && std::filesystem::file_size(attribute, ec) > 64) {
    rows.push_back({"<short>", "Bin file gave fewer bytes than its size\n\n"});
  }
#endif
  for (const ImageRow& row : rows) {
    ToolFixture tool;
    tool.bus.AddController("I2C1");
    if (row.content == "<short>") {
      // The link puts the attribute in the tool's folder under the same image name as the other
      // rows, so one command line serves all of them.
      std::filesystem::create_symlink("/sys/devices/system/cpu/online", tool.dir / "image.bin");
    } else if (row.content != "<missing>") {
      tool.dir.WriteFile("image.bin", row.content);
    }
    ToolRun r = tool.Run({"0x40", "1", "image.bin", "W"});
    // Two messages in a row: the specific reason first, then the general one that is the same for
    // all the causes.
    EXPECT_EQ(r.Err, row.reason + "read bin to buf fail\n\n") << row.content;
    EXPECT_EQ(r.Out, "") << row.content;
    EXPECT_EQ(r.ExitCode, 1) << row.content;
    // One opening although the image cannot be read: this pins the order, connection before file.
    EXPECT_EQ(tool.bus.Openings.size(), 1u) << row.content;
    EXPECT_TRUE(tool.bus.Transfers.empty()) << row.content;
    // The verdict file must not appear, since the update never began.
    EXPECT_FALSE(tool.dir.Exists("LogResult.txt")) << row.content;
  }
}

// A failing platform call reaches the entry's error report.
TEST(CommandLine, PlatformFailureIsReportedAsError) {
  // Fails in the listing of controllers, which both -list and an operation need before they can
  // open anything.
  class FailingPlatform final : public I2cPlatform {
   public:
    std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>&) override {
      throw PlatformException(-2147024891, "Access is denied.");
    }
    // Returns no device instead of throwing, so the expected message can only have come from
    // FindAll.
    std::unique_ptr<I2cDevice> FromId(const std::string&, const I2cConnectionSettings&) override { return nullptr; }
  } platform;
  TempDir dir;
  FakeClock clock;
  // ToolMain is called directly here, so the program name has to be the first argument.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"KVOZEROvu", "-list"}, std::vector<std::string>{"KVOZEROvu", "0x40", "1", "V"}}) {
    // A new console for each run, because the error text is compared whole and would otherwise
    // hold both reports.
    CapturingConsole console;
    Environment env{console, clock, platform, WorkingFolder(dir.path())};
    EXPECT_EQ(ToolMain(args, env), 1);
    // Only the exception's message is printed; its numeric code does not appear.
    EXPECT_EQ(console.err, "Error: Access is denied.\n");
  }
}

// The settings are echoed before the command line is looked at, also for the usage text.
TEST(CommandLine, SettingsEchoComesFirst) {
  ToolFixture tool;
  // Three values on CRLF lines, the last without a line end; they are echoed in file order as
  // CheckPD, FwVer Style and ReDriver Set.
  tool.dir.WriteFile("PDcheck.ini", "0\r\n0\r\n0");
  tool.dir.WriteFile("dummyByte.ini", "1");
  ToolRun r = tool.Run({});
  // The echo stands before the usage text in one stream, so a wrong order fails the comparison.
  // The runs in DispatchWithoutController write neither settings file and expect no echo.
  EXPECT_EQ(r.Out, "CheckPD= 0\nFwVer Style= 0,0=DEC,1=HEX \nReDriver Set= 0\nDummy Byte= ff\n" + kUsage);
  EXPECT_EQ(r.ExitCode, 1);
}

}  // namespace
}  // namespace pd::test
