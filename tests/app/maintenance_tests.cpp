// Version check, run test, TCPC exit status and the manual command, through the entry against a
// scripted slave: console text, result-file bytes and the transfers made.
#include <gtest/gtest.h>

#include <functional>

#include "tests/support/tool_fixture.h"

namespace pd::test {
namespace {

// The middle line is the version style, and its 1 selects hexadecimal; kEchoHex shows the three
// values in the same order. The last line has no line end.
const std::string kPdcheckHex = "0\r\n1\r\n0";
// A run that finds PDcheck.ini prints these lines before its operation's header, so a test that
// writes the file must put this text first in the console output it expects.
const std::string kEchoHex = "CheckPD= 0\nFwVer Style= 1,0=DEC,1=HEX \nReDriver Set= 0\n";

// A slave whose version register answers the given bytes.
FakeResponder VersionSlave(std::uint8_t v0, std::uint8_t v1) {
  // The bytes are captured by value because the returned function is stored in the bus and called
  // after this one has returned.
  return [v0, v1](const FakeTransfer& t, std::span<std::uint8_t> in) {
    // Just the one-byte write of B6 with a two-byte read gets the version. Any other transfer
    // leaves the buffer as it came and still reports full success, so a wrong request shows up as
    // unchanged bytes and not as an error.
    if (t.Kind == I2cTransferKind::WriteRead && t.Out == std::vector<std::uint8_t>{0xB6} && in.size() == 2) {
      in[0] = v0;
      in[1] = v1;
    }
    // The count covers both directions: a version read is one byte out and two in, so 3.
    return I2cTransferResult{I2cTransferStatus::FullTransfer, static_cast<std::uint32_t>(t.Out.size() + in.size())};
  };
}

// A controller whose register 1A reads what `ready` gives at each read (5A: the firmware runs), and
// B6 the version v0 v1; and beside it an image whose signature field says 0.04.
void AddFirmwareSlave(ToolFixture& tool, std::function<std::uint8_t()> ready, std::uint8_t v0, std::uint8_t v1) {
  // Both functions are copied into the slave, but `ready` may itself hold references to the
  // caller's locals, so those must live until the tool has run.
  tool.bus.AddController("I2C1").Slaves[0x40] = [ready, versions = VersionSlave(v0, v1)](
                                                    const FakeTransfer& t, std::span<std::uint8_t> in) {
    // `ready` is called once for each one-byte read of 1A and for no other transfer, so a counting
    // callback sees exactly the number of polls.
    if (t.Kind == I2cTransferKind::WriteRead && t.Out == std::vector<std::uint8_t>{0x1A} && in.size() == 1) {
      in[0] = ready();
      return I2cTransferResult{I2cTransferStatus::FullTransfer, 2};
    }
    return versions(t, in);
  };
  // 0x60 bytes are enough to hold the whole 16-byte field at 0x40 to 0x4F.
  std::string image(0x60, '\xFF');
  // The name takes ten bytes, which puts the version bytes 00 04 at 0x4A and 0x4B and the text
  // 0.04 at 0x4C. The length is given because the field holds a zero byte, and the literal is
  // split because the \x04 escape would otherwise take in the following 0 as another hex digit.
  image.replace(0x40, 16, std::string("KVO4470-PD\x00\x04" "0.04", 16));
  tool.dir.WriteFile("fw.bin", image);
}

TEST(VersionCheck, ConsoleLineAndFileInBothStyles) {
  struct Row {
    bool hex;
    std::uint8_t v0, v1;
    std::string line;
    std::string file;
  };
  // Decimal style prints each byte with at least two digits: 1A 2B is 26 and 43, giving 2643,
  // while 100 and 5 give 10005. Hexadecimal style also ends the file with CR LF, which decimal
  // style does not.
  const std::vector<Row> rows = {
      {false, 0x00, 0x04, "Fw version=0004\n", "0004"},
      {false, 100, 5, "Fw version=10005\n", "10005"},
      {false, 0x1A, 0x2B, "Fw version=2643\n", "2643"},
      {true, 0x1A, 0x2B, "Fw version=1A2B\n", "1A2B\r\n"},
      {true, 0x00, 0x04, "Fw version=0004\n", "0004\r\n"},
  };
  for (const Row& row : rows) {
    ToolFixture tool;
    tool.bus.AddController("I2C1").Slaves[0x40] = VersionSlave(row.v0, row.v1);
    if (row.hex) tool.dir.WriteFile("PDcheck.ini", kPdcheckHex);
    // The old content is longer than any version text, so a file overwritten without being
    // truncated would show its tail.
    tool.dir.WriteFile("Fwver.txt", "an older and longer content");
    ToolRun r = tool.Run({"0x40", "1", "V"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, (row.hex ? kEchoHex : "") + "Check Fw version\n" + row.line);
    EXPECT_EQ(r.Err, "");
    EXPECT_EQ(tool.dir.ReadFile("Fwver.txt"), row.file);
    // One write-read does the whole check: a separate write and read, or a retry, would change
    // this count.
    ASSERT_EQ(tool.bus.Transfers.size(), 1u);
    EXPECT_EQ(tool.bus.Transfers[0].Kind, I2cTransferKind::WriteRead);
    EXPECT_EQ(tool.bus.Transfers[0].Out, std::vector<std::uint8_t>{0xB6});
    EXPECT_EQ(tool.bus.Transfers[0].ReadCount, 2u);
  }
}

// A read that did not go through is no version: not on the console, not in Fwver.txt (an earlier
// run's is removed, so that none stands for this run), and exit code 1.
TEST(VersionCheck, ReadThatDidNotGoThroughIsNoVersion) {
  for (const I2cTransferStatus status : {I2cTransferStatus::SlaveAddressNotAcknowledged, I2cTransferStatus::PartialTransfer,
                                         I2cTransferStatus::ClockStretchTimeout, I2cTransferStatus::UnknownError}) {
    SCOPED_TRACE(StatusName(status));
    ToolFixture tool;
    tool.bus.AddController("I2C1").Slaves[0x40] = [status](const FakeTransfer&, std::span<std::uint8_t> in) {
      in[0] = 0x00;  // a partial read delivers its first byte
      return I2cTransferResult{status, status == I2cTransferStatus::PartialTransfer ? 2u : 0u};
    };
    tool.dir.WriteFile("Fwver.txt", "0003");
    ToolRun r = tool.Run({"0x40", "1", "V"});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, "Check Fw version\nFw version could not be read: " + std::string(StatusName(status)) + "\n");
    EXPECT_FALSE(tool.dir.Exists("Fwver.txt"));
  }
}

// F and Q: a read of 1A or of B6 that did not go through says nothing of the firmware: no "not
// running", no version, and exit code 1.
TEST(QueryRunning, ReadThatDidNotGoThroughIsNoValue) {
  struct Row {
    const char* name;
    const char* operation;
    std::vector<std::uint8_t> failing;  // the register whose reads fail
    std::string lines;
  };
  const std::vector<Row> rows = {
      {"Q, 1A", "Q", {0x1A}, "Register 1A could not be read: SlaveAddressNotAcknowledged\n"},
      {"Q, B6", "Q", {0xB6}, "Running version could not be read: SlaveAddressNotAcknowledged\n"},
      {"F, 1A", "F", {0x1A}, "Register 1A could not be read: SlaveAddressNotAcknowledged after 50 polls\n"},
      {"F, B6", "F", {0xB6}, "Running version could not be read: SlaveAddressNotAcknowledged\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToolFixture tool;
    AddFirmwareSlave(tool, [] { return 0x5A; }, 0x00, 0x04);
    FakeResponder answers = tool.bus.Controllers[0].Slaves[0x40];
    tool.bus.Controllers[0].Slaves[0x40] = [&, answers](const FakeTransfer& t, std::span<std::uint8_t> in) {
      if (t.Out == row.failing) return I2cTransferResult{I2cTransferStatus::SlaveAddressNotAcknowledged, 0};
      return answers(t, in);
    };
    ToolRun r = tool.Run({"0x40", "1", "fw.bin", row.operation});
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, std::string(row.operation[0] == 'F' ? "Confirm" : "Query") + " running Fw\nImage version=0.04\n" + row.lines);
  }
}

TEST(RunTest, FiveThousandDecimalReadsFiftyMillisecondsApart) {
  ToolFixture tool;
  // The version counts up so that every line is different and in order.
  int reads = 0;
  // Times come from the fixture's virtual clock, so the pauses can be checked exactly and cost no
  // real waiting.
  std::vector<std::uint64_t> readTimes;
  tool.bus.AddController("I2C1").Slaves[0x40] = [&](const FakeTransfer& t, std::span<std::uint8_t> in) {
    readTimes.push_back(tool.clock.nowUs);
    if (t.Out == std::vector<std::uint8_t>{0xB6} && in.size() == 2) {
      // Read 300 answers 1 and 44 and is printed as 0144; the last, 4999, answers 19 and 135 and
      // is printed as 19135.
      in[0] = static_cast<std::uint8_t>(reads / 256);
      in[1] = static_cast<std::uint8_t>(reads % 256);
    }
    // Counting after the answer makes the first read give version 0, in step with the loop that
    // builds the expected text.
    ++reads;
    return I2cTransferResult{I2cTransferStatus::FullTransfer, 3};
  };
  tool.dir.WriteFile("PDcheck.ini", kPdcheckHex);  // hexadecimal style does not apply here
  ToolRun r = tool.Run({"0x40", "1", "r"});
  EXPECT_EQ(r.ExitCode, 0);
  std::string console = kEchoHex + "Run Test!!\n";
  std::string file;
  for (int i = 0; i < 5000; ++i) {
    char text[16];
    // Two digits is a minimum width, so a low byte of 100 or more takes three, as in the tool's
    // own decimal style.
    std::snprintf(text, sizeof text, "%02d%02d", i / 256, i % 256);
    console += "Fw version=" + std::string(text) + "\n";
    file += std::string(text) + "\r\n";
  }
  EXPECT_EQ(r.Out, console);
  EXPECT_EQ(tool.dir.ReadFile("RunTest.txt"), file);
  ASSERT_EQ(readTimes.size(), 5000u);
  // An assertion stops at the first wrong gap, where an expectation could report thousands.
  for (std::size_t i = 1; i < readTimes.size(); ++i) ASSERT_EQ(readTimes[i] - readTimes[i - 1], 50000u) << i;
  // The total is 250 seconds of virtual time, 5000 pauses for 4999 gaps between reads, so the
  // number of pauses equals the number of reads.
  EXPECT_EQ(tool.clock.nowUs, 5000u * 50000u);
}

// A platform failure part-way leaves the log as far as it was written.
TEST(RunTest, LogKeepsLinesBeforePlatformFailure) {
  ToolFixture tool;
  int reads = 0;
  tool.bus.AddController("I2C1").Slaves[0x40] = [&](const FakeTransfer&, std::span<std::uint8_t> in) {
    // The count rises before the comparison, so reads 1 to 3 are answered and the fourth throws,
    // which leaves three lines in the log.
    if (++reads == 4) throw PlatformException(31, "A device attached to the system is not functioning.");
    in[1] = 4;
    return I2cTransferResult{I2cTransferStatus::FullTransfer, 3};
  };
  ToolRun r = tool.Run({"0x40", "1", "R"});
  // The exception ends the run with exit code 1 and its message after "Error: ", instead of
  // leaving the entry.
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Err, "Error: A device attached to the system is not functioning.\n");
  EXPECT_EQ(tool.dir.ReadFile("RunTest.txt"), "0004\r\n0004\r\n0004\r\n");
}

TEST(TcpcExit, OneLinePerTransferStatus) {
  struct Row {
    std::int32_t status;
    std::string line;
  };
  // Status 5 lies past the five that have a message and prints no line. The exit code stays 0 for
  // all six, so a caller learns of a failed transfer from the console text alone.
  for (const Row& row : std::vector<Row>{{0, " Transfer OK!!\n"},
                                         {1, " Non Ack!!\n"},
                                         {2, " Address Fail!!\n"},
                                         {3, " Time out!!\n"},
                                         {4, " Unknown Error!!\n"},
                                         {5, ""}}) {
    ToolFixture tool;
    tool.dir.WriteFile("dummyByte.ini", "1");  // no dummy byte in this exit command
    tool.bus.AddController("I2C1").Slaves[0x40] = [&](const FakeTransfer&, std::span<std::uint8_t>) {
      // The count is 1 although three bytes are sent, and status 0 still prints OK: the line
      // follows the status, not the count.
      return I2cTransferResult{static_cast<I2cTransferStatus>(row.status), 1};
    };
    ToolRun r = tool.Run({"0x40", "1", "E"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, "Dummy Byte= ff\nExit TCPC Mode!!\n" + row.line);
    ASSERT_EQ(tool.bus.Transfers.size(), 1u);
    EXPECT_EQ(tool.bus.Transfers[0].Kind, I2cTransferKind::Write);
    EXPECT_EQ(tool.bus.Transfers[0].Out, (std::vector<std::uint8_t>{0xFE, 0x5A, 0xA5}));
  }
}

TEST(TcpcExit, AbsentSlaveIsAddressFail) {
  ToolFixture tool;
  // With no slave at 0x40 the fake bus itself gives the status that prints as Address Fail.
  tool.bus.AddController("I2C1");
  EXPECT_EQ(tool.Run({"0x40", "1", "E"}).Out, "Exit TCPC Mode!!\n Address Fail!!\n");
}

TEST(ManualCommand, ConversionTransferConsoleAndFile) {
  struct Row {
    std::vector<std::string> args;  // after "0x40 1 W"
    I2cTransferKind kind;
    std::vector<std::uint8_t> sent;
    std::size_t readCount;
    std::string line;
    std::string file;
  };
  // The arguments are the write count, the read count and then hexadecimal bytes. A read count of
  // 0 makes a plain write, anything above it a write-read, even with nothing to send. Numbers are
  // read leniently: 1FF keeps its low byte FF, zz gives 00, abc counts as 0 and " 1x" as 1. Bytes
  // past the write count are dropped, as in the row with "ignored".
  const std::vector<Row> rows = {
      {{"1", "2", "B6"}, I2cTransferKind::WriteRead, {0xB6}, 2, "Read Data=00 04 \n", std::string("\x00\x04", 2)},
      {{"2", "0", "B6", "00"}, I2cTransferKind::Write, {0xB6, 0x00}, 0, "Read Data=\n", ""},
      {{"3", "0", "1FF", "zz", "0x5a", "ignored"}, I2cTransferKind::Write, {0xFF, 0x00, 0x5A}, 0, "Read Data=\n", ""},
      {{"0", "0", "B6"}, I2cTransferKind::Write, {}, 0, "Read Data=\n", ""},
      {{"abc", "1", "B6"}, I2cTransferKind::WriteRead, {}, 1, "Read Data=00 \n", std::string("\x00", 1)},
      {{" 1x", "2", " b6"}, I2cTransferKind::WriteRead, {0xB6}, 2, "Read Data=00 04 \n", std::string("\x00\x04", 2)},
  };
  for (const Row& row : rows) {
    ToolFixture tool;
    // The row with count abc sends no B6, so this slave leaves its one byte alone and 00 is
    // expected.
    tool.bus.AddController("I2C1").Slaves[0x40] = VersionSlave(0x00, 0x04);
    // Rows that read nothing expect an empty file, so the old content must go even when there is
    // no data to write.
    tool.dir.WriteFile("ManualRead.bin", "old content");
    std::vector<std::string> args{"0x40", "1", "W"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    ToolRun r = tool.Run(args);
    const std::string label = row.args[0] + " " + row.args[1];
    EXPECT_EQ(r.ExitCode, 0) << label;
    EXPECT_EQ(r.Out, "Manual CMD!!\n" + row.line) << label;
    EXPECT_EQ(tool.dir.ReadFile("ManualRead.bin"), row.file) << label;
    ASSERT_EQ(tool.bus.Transfers.size(), 1u) << label;
    EXPECT_EQ(tool.bus.Transfers[0].Kind, row.kind) << label;
    EXPECT_EQ(tool.bus.Transfers[0].Out, row.sent) << label;
    EXPECT_EQ(tool.bus.Transfers[0].ReadCount, row.readCount) << label;
  }
}

TEST(ManualCommand, ResultFileUnderOutputPath) {
  ToolFixture tool;
  tool.bus.AddController("I2C1").Slaves[0x40] = VersionSlave(0x12, 0x34);
  // The path has eight characters, which is the length echoed ahead of the header. The test does
  // not create out/sub itself, yet expects the file there.
  tool.dir.WriteFile("OutputPath.ini", "out/sub/");
  ToolRun r = tool.Run({"0x40", "1", "W", "1", "2", "B6"});
  EXPECT_EQ(r.Out, "length: 8\nManual CMD!!\nRead Data=12 34 \n");
  // Neither byte is zero, so a plain literal compares in full here, unlike the 00 04 results
  // above, which need a length.
  EXPECT_EQ(tool.dir.ReadFile("out/sub/ManualRead.bin"), "\x12\x34");
  EXPECT_FALSE(tool.dir.Exists("ManualRead.bin"));

  // Without a separator at the end the path is a plain prefix of the file name.
  ToolFixture plain;
  // A second fixture gives this case its own folder and bus, so no file or setting of the first
  // run can affect it.
  plain.bus.AddController("I2C1").Slaves[0x40] = VersionSlave(0x12, 0x34);
  plain.dir.WriteFile("OutputPath.ini", "Data");
  plain.Run({"0x40", "1", "W", "1", "2", "B6"});
  EXPECT_EQ(plain.dir.ReadFile("DataManualRead.bin"), "\x12\x34");
}

// Operation F: the running firmware waited for on 1A, its version read from B6 and held against
// the image's bytes at 0x4A.
TEST(ConfirmRunning, WaitsForTheFirmwareThenComparesItsVersionWithTheImages) {
  struct Row {
    const char* name;
    int notReadyReads;  // reads of 1A before it shows 5A (-1: never)
    std::uint8_t v0, v1;
    int exitCode;
    std::string lines;  // after the header and the image's version
  };
  // The limit is 50 polls: 49 misses still pass on the last one, and a controller that stays at 00
  // fails. The first version byte is printed without padding and the second with two digits, so 01
  // 04 reads 1.04. That row differs from the image in the first byte alone, which shows that both
  // bytes are compared.
  const std::vector<Row> rows = {
      {"ready at once", 0, 0x00, 0x04, 0, "Running version=0.04\nFw 0.04 is running\n"},
      {"ready after two", 2, 0x00, 0x04, 0, "Running version=0.04\nFw 0.04 is running\n"},
      {"ready at the last read", 49, 0x00, 0x04, 0, "Running version=0.04\nFw 0.04 is running\n"},
      {"older version", 0, 0x00, 0x03, 1,
       "Running version=0.03\nFw version mismatch: the controller runs 0.03, the image holds 0.04\n"},
      {"version of two bytes", 0, 0x01, 0x04, 1,
       "Running version=1.04\nFw version mismatch: the controller runs 1.04, the image holds 0.04\n"},
      {"never ready", -1, 0x00, 0x04, 1, "Fw not started: register 1A read 00 after 50 polls\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToolFixture tool;
    int readyReads = 0;
    // With two misses wanted, the counter gives 0 and 1 for the 00 answers and 2 for the first 5A.
    // At -1 the first condition fails and the answer stays 00.
    AddFirmwareSlave(
        tool, [&] { return row.notReadyReads >= 0 && readyReads++ >= row.notReadyReads ? 0x5A : 0x00; }, row.v0, row.v1);

    ToolRun r = tool.Run({"0x40", "1", "fw.bin", "f"});
    EXPECT_EQ(r.ExitCode, row.exitCode);
    EXPECT_EQ(r.Out, "Confirm running Fw\nImage version=0.04\n" + row.lines);
    EXPECT_EQ(r.Err, "");
    // Reads of 1A only, then one of B6 once the firmware runs; a 100 ms pause after each 1A read
    // that does not show it.
    const int polls = row.notReadyReads < 0 ? 50 : row.notReadyReads + 1;
    const bool running = row.notReadyReads >= 0;
    // Two misses make three polls and one version read, four transfers in all; a controller that
    // is not ready gets 50 polls and no read of B6.
    ASSERT_EQ(tool.bus.Transfers.size(), static_cast<std::size_t>(polls + (running ? 1 : 0)));
    for (int i = 0; i < polls; ++i) EXPECT_EQ(tool.bus.Transfers[i].Out, std::vector<std::uint8_t>{0x1A});
    if (running) {
      EXPECT_EQ(tool.bus.Transfers.back().Out, std::vector<std::uint8_t>{0xB6});
    }
    // Two misses cost 200 ms. Without success all 50 polls are followed by a pause, the last
    // included, which makes 5000 ms.
    EXPECT_EQ(tool.clock.sleptMs, 100u * static_cast<std::uint64_t>(running ? polls - 1 : polls));
    // The version is printed here but not saved; the file belongs to the version check V.
    EXPECT_EQ(tool.dir.Exists("Fwver.txt"), false);
  }
}

// Operation Q: the firmware asked once, with no pause, whether it runs; a controller in its
// loader costs one read.
TEST(QueryRunning, AsksOnceWithoutWaitingThenComparesTheVersion) {
  struct Row {
    const char* name;
    std::uint8_t ready;  // what 1A reads
    std::uint8_t v1;     // the running version's second byte
    int exitCode;
    std::string lines;
  };
  // Any value but 5A counts as not running and is shown in hexadecimal. The last two rows hold a
  // matching version, so their failure comes from 1A alone.
  const std::vector<Row> rows = {
      {"running the image's version", 0x5A, 0x04, 0, "Running version=0.04\nFw 0.04 is running\n"},
      {"running another version", 0x5A, 0x03, 1,
       "Running version=0.03\nFw version mismatch: the controller runs 0.03, the image holds 0.04\n"},
      {"in its loader", 0x00, 0x04, 1, "Fw not running: register 1A read 00\n"},
      {"still starting", 0x11, 0x04, 1, "Fw not running: register 1A read 11\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ToolFixture tool;
    AddFirmwareSlave(tool, [&] { return row.ready; }, 0x00, row.v1);

    ToolRun r = tool.Run({"0x40", "1", "fw.bin", "q"});
    EXPECT_EQ(r.ExitCode, row.exitCode);
    EXPECT_EQ(r.Out, "Query running Fw\nImage version=0.04\n" + row.lines);
    EXPECT_EQ(r.Err, "");
    const bool running = row.ready == 0x5A;
    // The version is asked for only after 1A has shown 5A, so a controller that is not running
    // costs a single transfer.
    ASSERT_EQ(tool.bus.Transfers.size(), running ? 2u : 1u);
    EXPECT_EQ(tool.bus.Transfers[0].Out, std::vector<std::uint8_t>{0x1A});
    if (running) {
      EXPECT_EQ(tool.bus.Transfers[1].Out, std::vector<std::uint8_t>{0xB6});
    }
    EXPECT_EQ(tool.clock.sleptMs, 0u);
  }
}

TEST(ConfirmRunning, ImageThatCannotBeReadIsRefusedWithoutATransfer) {
  ToolFixture tool;
  // This slave would answer a version read, so the empty transfer list shows that the image is
  // loaded before the bus is used.
  tool.bus.AddController("I2C1").Slaves[0x40] = VersionSlave(0x00, 0x04);
  ToolRun r = tool.Run({"0x40", "1", "missing.bin", "F"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "Confirm running Fw\n");
  EXPECT_EQ(r.Err, "open Bin file fail\n\nread bin to buf fail\n\n");
  EXPECT_TRUE(tool.bus.Transfers.empty());
}

}  // namespace
}  // namespace pd::test
