// The interactive shell over a scripted bus: each row types a script, answers the transfers it
// makes, and compares everything the shell printed and every transfer it sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/shell.h"
#include "sim/sim.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_bus.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_fixture.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

using S = I2cTransferStatus;

// How the slave answers one transfer: its result and the bytes it puts into the read buffer
// (from the start; the rest of the buffer is left as the shell made it).
struct Answer {
  // The defaults describe a finished transfer that moved nothing.
  I2cTransferStatus Status = S::FullTransfer;
  // The count the bus reports, which for a write-read covers the written and the read bytes:
  // `writeread { 55 } 2` that completes is scripted as 1 + 2 = 3. Nothing ties it to the size of
  // Data, so a row can report one number and supply another.
  std::uint32_t Moved = 0;
  std::vector<std::uint8_t> Data;
};

// Puts a blank before each byte instead of between them, so the result can be appended straight to
// "W" or "WR" and an empty list adds nothing. Two upper-case digits per byte keep transcript lines
// distinct from the shell's own output, which is lower case without padding: byte 0A is "0A" here
// and " a" on the console.
std::string Hex(const std::vector<std::uint8_t>& bytes) {
  std::string s;
  for (std::uint8_t b : bytes) s += Format(" %02X", b);
  return s;
}

// One line per transfer: "W 55 A0", "R / 4", "WR 55 / 2".
std::vector<std::string> Transcript(const std::vector<FakeTransfer>& transfers) {
  std::vector<std::string> lines;
  for (const FakeTransfer& t : transfers) {
    // There is no default branch: a transfer of another kind would add no line, and the comparison
    // with the expected list would then fail on its length.
    switch (t.Kind) {
      case I2cTransferKind::Write: lines.push_back("W" + Hex(t.Out)); break;
      // A read is recorded by the size asked for, not by the bytes that came back; those are
      // checked through the console output.
      case I2cTransferKind::Read: lines.push_back(Format("R / %zu", t.ReadCount)); break;
      case I2cTransferKind::WriteRead: lines.push_back("WR" + Hex(t.Out) + Format(" / %zu", t.ReadCount)); break;
    }
  }
  return lines;
}

// A bus with controller "I2C1" and a slave at 0x40 that gives the scripted answers in order.
// A transfer beyond the script fails the test: the shell sent something it should not have.
struct ScriptedSlave {
  FakeBus bus;
  std::vector<Answer> answers;
  // Index of the answer for the coming transfer, and so also the number of transfers answered from
  // the script. The tests compare it with the script's length at the end.
  std::size_t next = 0;

  // The slave's handler captures this, so the object must stay where it was constructed for as
  // long as a transfer can arrive; a copy or move would leave the handler pointing at the old
  // object's answers and counter.
  explicit ScriptedSlave(std::vector<Answer> script) : answers(std::move(script)) {
    bus.AddController("I2C1").Slaves[0x40] = [this](const FakeTransfer&, std::span<std::uint8_t> in) {
      // Past the end of the script the failure is recorded without stopping, because the handler
      // must still return a result. The number shown counts from 1: with an empty script the first
      // transfer is reported as number 1.
      if (next >= answers.size()) {
        ADD_FAILURE() << "unexpected transfer number " << next + 1;
        return I2cTransferResult{S::FullTransfer, 0};
      }
      // The counter moves on before the answer is used, so one answer serves one transfer. The
      // reference stays valid because the vector is not changed after construction.
      const Answer& a = answers[next++];
      // Stops at the shorter of the two, so surplus data is dropped and missing data leaves the
      // buffer untouched. With Data {11, 22} and a read of 4, only in[0] and in[1] are set, and
      // the shell prints " 11 22 0 0".
      for (std::size_t i = 0; i < a.Data.size() && i < in.size(); ++i) in[i] = a.Data[i];
      // Status and count go back exactly as scripted, even when they contradict the bytes just
      // copied. The failure rows rely on this: they put bytes into the buffer together with an
      // error status to show that the shell does not print them.
      return I2cTransferResult{a.Status, a.Moved};
    };
  }

  std::unique_ptr<I2cDevice> Open() { return OpenDeviceByName(bus, 0x40, std::string("I2C1")); }
};

// Input is the complete standard input including line ends. Output is the complete console text
// including prompts, so it has one "> " for every line the shell tried to read, the last one too.
struct Row {
  const char* Name;
  std::string Input;
  std::vector<Answer> Answers;
  std::string Output;
  std::vector<std::string> Transfers;
};

const std::string kHelpText =
    "Commands:\n"
    " > write { 00 11 22 .. FF }         Write bytes to device\n"
    " > read N                           Read N bytes\n"
    " > writeread { 00 11 .. FF } N      Write bytes, restart, read N bytes\n"
    " > info                             Display device information\n"
    " > help                             Display this help message\n"
    " > quit                             Quit\n"
    "\n";

// Each parser error is followed by the usage line of the command that was typed, so the same bad
// byte list ends in this text after write and in the next one after writeread.
const std::string kWriteUsage = "Usage: write { 55 a0 ... ff }\n";
const std::string kWriteReadUsage = "Usage: writeread { 55 a0 ... ff } 4\n";
// Follows a count that is out of range. A missing or non-numeric count gets a different single
// line, "Expecting integer. e.g: read 4", without this usage text.
const std::string kReadUsage = "Usage: read 4\n";

// The word is inserted unchanged, so the callers can pass UTF-8 or embedded zero bytes and expect
// them echoed byte for byte.
std::string Unrecognized(const std::string& word) {
  return "Unrecognized command: " + word + ". Type 'help' for command usage.\n";
}

// Builds the long runs in expected output and input, such as Repeat(" 0", 20) for a read of 20
// bytes that the slave left at zero. A count of 0 gives an empty string.
std::string Repeat(const std::string& s, std::size_t n) {
  std::string r;
  for (std::size_t i = 0; i < n; ++i) r += s;
  return r;
}

// Prompts are the key to reading the expected output. Three blank lines and "q" give "> > > > ",
// as each line read costs one prompt and blank lines print nothing else. In "read 1" without a
// line end the command still runs, then one more prompt appears before the end of input is
// noticed. A write that completes prints nothing either, so its prompt is directly followed by the
// next.
const std::vector<Row>& Rows() {
  // Some cases turn on small differences. A byte that fits 32 bits but not 8 is reprinted as
  // lower-case hex without prefix, so 0x0FFFFFFFF shows as ffffffff, while 1FFFFFFFF is echoed as
  // typed; refused counts are echoed as typed too, hence "00". A partial read prints its whole
  // buffer, but a partial writeread first takes off the written bytes: with one byte written, a
  // count of 1 means nothing was read and no data line appears, while 2 prints the full buffer, "
  // 66 0".
  static const std::vector<Row> rows = {
      // Command words, blank lines, the end of the session.
      {"QuitEndsTheShell", "q\nread 1\n", {}, "> ", {}},
      {"QuitLongFormEndsTheShell", "quit\nread 1\n", {}, "> ", {}},
      {"QuitWithTextAfterItStillQuits", "  q now\nread 1\n", {}, "> ", {}},
      {"WordsDifferingInCaseAreUnknown", "Q\nQuit\nexit\nHelp\nWrite { 55 }\nq\n", {},
       "> " + Unrecognized("Q") + "> " + Unrecognized("Quit") + "> " + Unrecognized("exit") + "> " +
           Unrecognized("Help") + "> " + Unrecognized("Write") + "> ",
       {}},
      {"BlankAndWhiteSpaceLinesPrintNothing", "\n   \t \n\r\nq\n", {}, "> > > > ", {}},
      {"EndOfInputEndsTheShellAfterThePrompt", "read 1", {{S::FullTransfer, 1, {0x7F}}}, ">  7f\n> ", {"R / 1"}},
      {"EndOfInputWithoutAnyLine", "", {}, "> ", {}},
      {"WordGluedToTheBraceIsOneUnknownWord", "write{55}\nq\n", {}, "> " + Unrecognized("write{55}") + "> ", {}},
      {"UnknownWordIsEchoedAsTypedInUtf8", "\xC3\xA9" "crire { 55 }\n\xE5\x86\x99\nq\n", {},
       "> " + Unrecognized("\xC3\xA9" "crire") + "> " + Unrecognized("\xE5\x86\x99") + "> ", {}},
      {"HelpAndH", "help\nh extra words\nq\n", {}, "> " + kHelpText + "> " + kHelpText + "> ", {}},

      // Byte lists.
      {"WriteEmptyBraces", "write { }\nwrite {}\nq\n", {},
       "> Zero-length buffers are not allowed\n" + kWriteUsage + "> Zero-length buffers are not allowed\n" +
           kWriteUsage + "> ",
       {}},
      {"WriteWithoutBraces", "write 55 a0\nwrite\nwrite   \nq\n", {},
       "> Syntax error: expecting '{'\n" + kWriteUsage + "> Syntax error: expecting '{'\n" + kWriteUsage +
           "> Syntax error: expecting '{'\n" + kWriteUsage + "> ",
       {}},
      {"WriteWithoutClosingBrace", "write { 55 a0\nwrite { 55 zz }\nwrite { 55 -1 }\nq\n", {},
       "> Syntax error: expecting '}'\n" + kWriteUsage + "> Syntax error: expecting '}'\n" + kWriteUsage +
           "> Syntax error: expecting '}'\n" + kWriteUsage + "> ",
       {}},
      {"WriteWhoseFirstItemIsNoNumberIsEmpty", "write { zz }\nq\n", {},
       "> Zero-length buffers are not allowed\n" + kWriteUsage + "> ", {}},
      {"WriteOutOfRangeShowsTheValueInHex", "write { 100 }\nwrite { 55 0x0FFFFFFFF }\nwrite { ABC }\nq\n", {},
       "> Out of range [0, 0xff]: 100\n" + kWriteUsage + "> Out of range [0, 0xff]: ffffffff\n" + kWriteUsage +
           "> Out of range [0, 0xff]: abc\n" + kWriteUsage + "> ",
       {}},
      {"WriteNumberBeyond32BitsShowsItAsTyped",
       "write { 1FFFFFFFF }\nwrite { 0x123456789abcdef0123 }\nq\n", {},
       "> Out of range [0, 0xff]: 1FFFFFFFF\n" + kWriteUsage +
           "> Out of range [0, 0xff]: 0x123456789abcdef0123\n" + kWriteUsage + "> ",
       {}},
      {"WriteHexForms", "write { 0x55 ff }\nwrite {55 a0} and more\nwrite   {0X1f 0000000000000000a 0}\nq\n",
       {{S::FullTransfer, 2, {}}, {S::FullTransfer, 2, {}}, {S::FullTransfer, 3, {}}}, "> > > > ",
       {"W 55 FF", "W 55 A0", "W 1F 0A 00"}},
      {"ZeroXWithoutDigitsIsTheNumberZeroBeforeAnX", "write { 0x }\nq\n", {},
       "> Syntax error: expecting '}'\n" + kWriteUsage + "> ", {}},

      // read.
      {"ReadWithoutCount", "read\nread x\nread -1\nread +4\nq\n", {},
       "> Expecting integer. e.g: read 4\n> Expecting integer. e.g: read 4\n> Expecting integer. e.g: read 4\n"
       "> Expecting integer. e.g: read 4\n> ",
       {}},
      {"ReadPrintsEachByteAfterABlank", "read 4\nread 2x\nq\n",
       {{S::FullTransfer, 4, {0x00, 0x0A, 0xFF, 0x5A}}, {S::FullTransfer, 2, {0x10, 0x01}}},
       ">  0 a ff 5a\n>  10 1\n> ", {"R / 4", "R / 2"}},
      {"ReadZeroAndTooLargeCountsAreRefused", "read 0\nread 8193\nread 4294967296\nread 00\nq\n", {},
       "> Count out of range [1, 8192]: 0\n" + kReadUsage + "> Count out of range [1, 8192]: 8193\n" + kReadUsage +
           "> Count out of range [1, 8192]: 4294967296\n" + kReadUsage + "> Count out of range [1, 8192]: 00\n" +
           kReadUsage + "> ",
       {}},
      {"ReadFailures", "read 3\nread 3\nread 3\nq\n",
       {{S::SlaveAddressNotAcknowledged, 0, {1, 2, 3}},
        {S::ClockStretchTimeout, 1, {1, 2, 3}},
        {S::UnknownError, 2, {1, 2, 3}}},
       "> Slave address was not acknowledged\n> A clock stretch timeout occurred\n"
       "> The transfer failed for an unknown reason\n> ",
       {"R / 3", "R / 3", "R / 3"}},
      {"PartialReadPrintsTheWholeBuffer", "read 4\nq\n", {{S::PartialTransfer, 2, {0x11, 0x22}}},
       "> Partial Transfer. Transferred 2 bytes\n 11 22 0 0\n> ", {"R / 4"}},
      // After data has been printed in hexadecimal, the count stays decimal.
      {"PartialCountIsDecimalAfterHexOutput", "read 1\ninfo\nread 20\nq\n",
       {{S::FullTransfer, 1, {0xAB}}, {S::PartialTransfer, 16, {}}},
       ">  ab\n>        DeviceId: FAKE\\I2C1\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n"
       "> Partial Transfer. Transferred 16 bytes\n" +
           Repeat(" 0", 20) + "\n> ",
       {"R / 1", "R / 20"}},

      // writeread.
      {"WriteReadComplete", "writeread { 55 } 2\nwriteread {1e 0a}3 trailing\nq\n",
       {{S::FullTransfer, 3, {0xC0, 0x0F}}, {S::FullTransfer, 5, {0x00, 0x01, 0x02}}},
       ">  c0 f\n>  0 1 2\n> ", {"WR 55 / 2", "WR 1E 0A / 3"}},
      {"PartialWriteReadShowsDataOnlyWhenSomeWasRead", "writeread { 55 } 2\nwriteread { 55 } 2\nq\n",
       {{S::PartialTransfer, 1, {}}, {S::PartialTransfer, 2, {0x66}}},
       "> Partial Transfer. Transferred 1 bytes\n> Partial Transfer. Transferred 2 bytes\n 66 0\n> ",
       {"WR 55 / 2", "WR 55 / 2"}},
      {"WriteReadFailures", "writeread { 55 } 1\nwriteread { 55 } 1\nwriteread { 55 } 1\nq\n",
       {{S::SlaveAddressNotAcknowledged, 0, {9}}, {S::ClockStretchTimeout, 2, {9}}, {S::UnknownError, 2, {9}}},
       "> Slave address was not acknowledged\n> A clock stretch timeout occurred\n"
       "> The transfer failed for an unknown reason\n> ",
       {"WR 55 / 1", "WR 55 / 1", "WR 55 / 1"}},
      {"WriteReadWithoutCount", "writeread { 55 }\nwriteread { 55 } x\nq\n", {},
       "> Syntax error: expecting integer\n" + kWriteReadUsage + "> Syntax error: expecting integer\n" +
           kWriteReadUsage + "> ",
       {}},
      {"WriteReadBadListShowsTheParserLineAndUsage", "writeread 55 2\nwriteread { } 2\nwriteread { 155 } 2\nq\n",
       {},
       "> Syntax error: expecting '{'\n" + kWriteReadUsage + "> Zero-length buffers are not allowed\n" +
           kWriteReadUsage + "> Out of range [0, 0xff]: 155\n" + kWriteReadUsage + "> ",
       {}},
      {"WriteReadZeroAndTooLargeCountsAreRefused", "writeread { 55 } 0\nwriteread { 55 } 99999999999999\nq\n", {},
       "> Count out of range [1, 8192]: 0\n" + kWriteReadUsage + "> Count out of range [1, 8192]: 99999999999999\n" +
           kWriteReadUsage + "> ",
       {}},

      // info on the connection the shell is started with: fast mode, as the front end opens it.
      {"Info", "info\ninfo with words\nq\n", {},
       ">        DeviceId: FAKE\\I2C1\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n"
       ">        DeviceId: FAKE\\I2C1\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n> ",
       {}},
  };
  // The table is a local static, so it is built on the first call and the reference stays valid
  // afterwards.
  return rows;
}

// Failure messages name the row instead of dumping its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.Name; }

// Holds no state of its own: each row builds its own bus, slave and console, so the rows can run
// alone or in any order.
class ShellScript : public testing::TestWithParam<Row> {};

// The slave is declared before the device, so the device is destroyed first, while the bus it
// works on still exists.
TEST_P(ShellScript, PrintsAndSends) {
  const Row& row = GetParam();
  ScriptedSlave slave(row.Answers);
  std::unique_ptr<I2cDevice> device = slave.Open();
  CapturingConsole console(row.Input);
  RunShell(*device, console);
  EXPECT_EQ(console.out, row.Output);
  // Usage, syntax and transfer messages all belong to standard output; the error stream must stay
  // empty even in rows made of bad commands.
  EXPECT_EQ(console.err, "");
  // Compares order and number as well as content, so a refused command that still reached the bus
  // would show up as an additional line.
  EXPECT_EQ(Transcript(slave.bus.Transfers), row.Transfers);
  // The counterpart of the failure inside the slave: that one catches a transfer too many, this
  // one a transfer too few.
  EXPECT_EQ(slave.next, row.Answers.size()) << "scripted answers left unused";
}

// The row's name becomes the last part of the test name, as in
// Rows/ShellScript.PrintsAndSends/Info. GoogleTest requires these names to be unique within the
// suite and made of letters, digits and underscores, which limits what a new row may be called.
INSTANTIATE_TEST_SUITE_P(Rows, ShellScript, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) { return std::string(info.param.Name); });

// The same kind of script against the virtual PD controller (default bench: firmware 0.03
// running, redriver 11 22 33 44 55 66, chip id 6D 27 00 00), with faults in front of it where
// the row asks. The transcript is the bus's, without its time stamps.
struct ModelRow {
  const char* Name;
  // Installed on the device before the shell starts. There is no answer list as in Row, because
  // the model works out the replies itself.
  std::vector<sim::Fault> Faults;
  std::string Input;
  std::string Output;
  // These lines carry the result as well: status, count of moved bytes, and after the colon the
  // bytes actually read. In "WR A0 / 2  => PartialTransfer 1 :" the one byte moved was the written
  // A0, so nothing follows the colon; with a count of 2 the line ends in "11".
  std::vector<std::string> Transfers;
};

void PrintTo(const ModelRow& row, std::ostream* os) { *os << row.Name; }

// Cuts each line after its first blank, where the time stamp ends, so the expected lines do not
// depend on the clock. In a line without a blank, find gives npos, adding 1 wraps to 0, and the
// line is kept whole.
std::vector<std::string> WithoutTimes(const std::vector<std::string>& transcript) {
  std::vector<std::string> lines;
  for (const std::string& line : transcript) lines.push_back(line.substr(line.find(' ') + 1));
  return lines;
}

using sim::Fault;
using sim::FaultKind;
using sim::FaultWhen;

// Faults placed with FaultWhen::At count transfers from 1, and commands that send nothing do not
// count. In PartialReadCountStaysDecimal, info is free, the write is transfer 1 and the read of 20
// is transfer 2, which stops after 16 bytes. The transcript therefore shows six redriver bytes and
// ten zeros, while the shell prints its whole buffer: the same six and fourteen zeros.
const std::vector<ModelRow>& ModelRows() {
  // In TransferFailuresAndTheShellGoesOn the first three transfers fail in three different ways
  // and the fourth succeeds, which shows that a reported failure leaves both the shell and the
  // device usable.
  static const std::vector<ModelRow> rows = {
      {"QuitAndQEnd", {}, "quit\nwrite { a0 }\n", "> ", {}},
      {"QEnds", {}, "q\nwrite { a0 }\n", "> ", {}},
      {"UnknownWords", {}, "Q\nQuit\nexit\nq\n",
       "> " + Unrecognized("Q") + "> " + Unrecognized("Quit") + "> " + Unrecognized("exit") + "> ", {}},
      {"BlankLine", {}, "\n\nq\n", "> > > ", {}},
      {"EmptyByteLists", {}, "write { }\nwrite {}\nq\n",
       "> Zero-length buffers are not allowed\n" + kWriteUsage + "> Zero-length buffers are not allowed\n" +
           kWriteUsage + "> ",
       {}},
      {"BytesWithoutBraces", {}, "write 55 a0\nq\n", "> Syntax error: expecting '{'\n" + kWriteUsage + "> ", {}},
      {"UnclosedOrBadList", {}, "write { 55 a0\nwrite { 55 zz }\nq\n",
       "> Syntax error: expecting '}'\n" + kWriteUsage + "> Syntax error: expecting '}'\n" + kWriteUsage + "> ", {}},
      {"OutOfRangeByte", {}, "write { 100 }\nq\n", "> Out of range [0, 0xff]: 100\n" + kWriteUsage + "> ", {}},
      {"PrefixedAndPlainBytes", {}, "write { 0x55 ff }\nwrite {55 a0} anything\nq\n", "> > > ",
       {"W 55 FF  => FullTransfer 2", "W 55 A0  => FullTransfer 2"}},
      {"ReadWithoutCount", {}, "read\nq\n", "> Expecting integer. e.g: read 4\n> ", {}},
      // A plain read answers from the register the last write selected: A0, the redriver bytes.
      {"ReadFourBytes", {}, "write { a0 }\nread 4\nq\n", "> >  11 22 33 44\n> ",
       {"W A0  => FullTransfer 1", "R / 4  => FullTransfer 4 : 11 22 33 44"}},
      {"WriteReadPartialAfterOneByte", {Fault::PartialAfter(1, FaultWhen::Always)}, "writeread { a0 } 2\nq\n",
       "> Partial Transfer. Transferred 1 bytes\n> ", {"WR A0 / 2  => PartialTransfer 1 :"}},
      {"WriteReadPartialAfterTwoBytes", {Fault::PartialAfter(2, FaultWhen::Always)}, "writeread { a0 } 2\nq\n",
       "> Partial Transfer. Transferred 2 bytes\n 11 0\n> ", {"WR A0 / 2  => PartialTransfer 2 : 11"}},
      {"WriteReadWithoutCount", {}, "writeread { 55 }\nq\n",
       "> Syntax error: expecting integer\n" + kWriteReadUsage + "> ", {}},
      {"Info", {}, "info\nq\n",
       ">        DeviceId: SIM\\I2C1\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n> ", {}},
      // The registers as a person would look at them: version, chip id after the TCPC exit,
      // redriver set and read back.
      {"Session", {},
       "writeread { b6 } 2\nwrite { a0 01 02 03 04 05 06 }\nwriteread { a0 } 6\nwrite { fe 5a a5 }\n"
       "writeread { ff c0 } 4\nq\n",
       ">  0 3\n> >  1 2 3 4 5 6\n> >  6d 27 0 0\n> ",
       {"WR B6 / 2  => FullTransfer 3 : 00 03", "W A0 01 02 03 04 05 06  => FullTransfer 7",
        "WR A0 / 6  => FullTransfer 7 : 01 02 03 04 05 06", "W FE 5A A5  => FullTransfer 3",
        "WR FF C0 / 4  => FullTransfer 6 : 6D 27 00 00"}},
      {"TransferFailuresAndTheShellGoesOn",
       {Fault::OnTransfer(FaultKind::Nack, FaultWhen::At, 1), Fault::OnTransfer(FaultKind::Stretch, FaultWhen::At, 2),
        Fault::OnTransfer(FaultKind::Unknown, FaultWhen::At, 3)},
       "write { a0 }\nread 2\nwriteread { b6 } 2\nwriteread { b6 } 2\nq\n",
       "> Slave address was not acknowledged\n> A clock stretch timeout occurred\n"
       "> The transfer failed for an unknown reason\n>  0 3\n> ",
       {"W A0  => SlaveAddressNotAcknowledged 0", "R / 2  => ClockStretchTimeout 0 :",
        "WR B6 / 2  => UnknownError 0 :", "WR B6 / 2  => FullTransfer 3 : 00 03"}},
      {"PartialReadCountStaysDecimal", {Fault::PartialAfter(16, FaultWhen::At, 2)},
       "info\nwrite { a0 }\nread 20\nq\n",
       ">        DeviceId: SIM\\I2C1\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n"
       "> > Partial Transfer. Transferred 16 bytes\n 11 22 33 44 55 66" +
           Repeat(" 0", 14) + "\n> ",
       {"W A0  => FullTransfer 1", "R / 20  => PartialTransfer 16 : 11 22 33 44 55 66 00 00 00 00 00 00 00 00 00 00"}},
      {"RefusedCountsSendNothing", {}, "read 0\nwriteread { b6 } 0\nread 8193\nq\n",
       "> Count out of range [1, 8192]: 0\n" + kReadUsage + "> Count out of range [1, 8192]: 0\n" + kWriteReadUsage +
           "> Count out of range [1, 8192]: 8193\n" + kReadUsage + "> ",
       {}},
  };
  return rows;
}

// A separate fixture type is needed because the parameter type differs from that of ShellScript.
class ShellOnModel : public testing::TestWithParam<ModelRow> {};

// Follows the same steps as the scripted test, but the bus produces the transcript, results
// included. The clock is declared before the bus that is built on it, so it is destroyed after it.
TEST_P(ShellOnModel, PrintsAndSends) {
  const ModelRow& row = GetParam();
  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  bus.AddController("I2C1");
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  config.Faults = row.Faults;
  bus.AddDevice("I2C1", 0x40, config);
  std::unique_ptr<I2cDevice> device = OpenDeviceByName(bus, 0x40, std::string("I2C1"));
  CapturingConsole console(row.Input);
  RunShell(*device, console);
  EXPECT_EQ(console.out, row.Output);
  EXPECT_EQ(WithoutTimes(bus.Transcript()), row.Transfers);
}

INSTANTIATE_TEST_SUITE_P(Rows, ShellOnModel, testing::ValuesIn(ModelRows()),
                         [](const testing::TestParamInfo<ModelRow>& info) { return std::string(info.param.Name); });

// No slave at the address: the first transfer shows it; a failing platform call ends the shell.
TEST(ShellOnModel, AbsentSlaveAndFailingPlatformCall) {
  sim::VirtualClock clock;
  sim::SimBus bus(clock);
  sim::AddDefaultBench(bus);
  sim::DeviceConfig config = sim::DefaultDeviceConfig();
  // The number counts this device's own transfers, not those of the bus. The read from the absent
  // slave comes earlier on the same bus and does not use up a place, so the first writeread below
  // succeeds and the second throws.
  config.Faults = {Fault::OnTransfer(FaultKind::Throw, FaultWhen::At, 2)};
  bus.AddDevice("I2C1", 0x41, config);

  // Opening succeeds although nothing answers at 0x50; absence can only be noticed once a transfer
  // is sent.
  std::unique_ptr<I2cDevice> absent = OpenDeviceByName(bus, 0x50, std::string("I2C1"));
  CapturingConsole first("read 1\nq\n");
  RunShell(*absent, first);
  EXPECT_EQ(first.out, "> Slave address was not acknowledged\n> ");

  std::unique_ptr<I2cDevice> failing = OpenDeviceByName(bus, 0x41, std::string("I2C1"));
  CapturingConsole second("writeread { b6 } 2\nwriteread { b6 } 2\nread 1\nq\n");
  // A try block instead of EXPECT_THROW, because the error code has to be examined. Without the
  // ADD_FAILURE after the call, a shell that returned normally would pass unnoticed.
  try {
    RunShell(*failing, second);
    ADD_FAILURE() << "no error raised";
  } catch (const PlatformException& e) {
    // The code is a signed 32-bit value, so the hex constant needs the cast: 0x8007045D becomes
    // -2147023779. Compared without it, the unsigned constant would not have the same type as the
    // code.
    EXPECT_EQ(e.code(), static_cast<std::int32_t>(0x8007045D));
  }
  // The second prompt was written before its command failed, and "read 1" got no prompt because
  // the exception had already left the shell.
  EXPECT_EQ(second.out, ">  0 3\n> ");
  // One bus served both sessions, so their transfers stand in one list in the order they ran. The
  // transfer that threw is recorded too.
  EXPECT_EQ(WithoutTimes(bus.Transcript()),
            (std::vector<std::string>{"R / 1  => SlaveAddressNotAcknowledged 0 :", "WR B6 / 2  => FullTransfer 3 : 00 03",
                                      "WR B6 / 2  => throw 0x8007045D The request could not be performed because of an I/O device error."}));
}

// Lines no person would type: none may crash the shell or reach the bus.
TEST(ShellMalformedInput, HugeAndOddLinesSendNothing) {
  // Far more digits than an integer type holds, so a count or byte value must be recognised as too
  // large without being converted, and must be echoed in full.
  const std::string manyDigits(100000, '9');
  // Output is only what the line itself causes; the loop adds the prompts around it.
  struct Case {
    std::string Line;
    std::string Output;
  };
  // Lines with a zero byte are built with an explicit length, since construction from a plain
  // literal would stop at that byte; the literal "read \0" "4" is split so that the 4 is not taken
  // into the octal escape. A zero byte is part of a word, not its end, and does not count as white
  // space between items. In the line of repeated braces the first one opens the list and the
  // second is no number, so the list counts as empty.
  const std::vector<Case> cases = {
      {"write { " + manyDigits + " }", "Out of range [0, 0xff]: " + manyDigits + "\n" + kWriteUsage},
      {"read " + manyDigits, "Count out of range [1, 8192]: " + manyDigits + "\n" + kReadUsage},
      {"writeread { 1 } " + manyDigits, "Count out of range [1, 8192]: " + manyDigits + "\n" + kWriteReadUsage},
      {"write " + std::string(100000, '{'), "Zero-length buffers are not allowed\n" + kWriteUsage},
      {"write { " + Repeat("55 ", 100000) + "zz }", "Syntax error: expecting '}'\n" + kWriteUsage},
      {"write {" + Repeat("0x", 50000), "Syntax error: expecting '}'\n" + kWriteUsage},
      {std::string(200000, ' '), ""},
      {std::string(100000, 'w'), Unrecognized(std::string(100000, 'w'))},
      {std::string("wr\0ite { 55 }", 13), Unrecognized(std::string("wr\0ite", 6))},
      {std::string("read \0" "4", 7), "Expecting integer. e.g: read 4\n"},
      {std::string("write { 55\0 }", 13), "Syntax error: expecting '}'\n" + kWriteUsage},
      {"write { \xFF\xFE }", "Zero-length buffers are not allowed\n" + kWriteUsage},
      {"\xFF\xFE\xFD", Unrecognized("\xFF\xFE\xFD")},
      {"writeread { 55 } \xEF\xBC\x94", "Syntax error: expecting integer\n" + kWriteReadUsage},
  };
  for (const Case& c : cases) {
    // Only the first 40 characters go into the trace, as some of these lines are hundreds of
    // thousands of characters long.
    SCOPED_TRACE(c.Line.substr(0, 40));
    // With an empty script any transfer is reported by the slave at once, in addition to the check
    // of the bus below.
    ScriptedSlave slave({});
    std::unique_ptr<I2cDevice> device = slave.Open();
    // The added "q" gives the shell a further line to read, so each case also shows that it
    // carried on normally after the odd one.
    CapturingConsole console(c.Line + "\nq\n");
    RunShell(*device, console);
    EXPECT_EQ(console.out, "> " + c.Output + "> ");
    EXPECT_TRUE(slave.bus.Transfers.empty());
  }
}

// A line longer than the bound is no command: the shell ends with an error, nothing is sent.
// The bound itself is taken, with a CR LF line end too.
TEST(ShellMalformedInput, OverlongLineEndsTheShell) {
  ScriptedSlave slave({});
  std::unique_ptr<I2cDevice> device = slave.Open();
  // The first line has the permitted number of characters plus a CR before the LF, so it is
  // accepted only if the CR is not counted. Both long lines are all blanks and print nothing,
  // which leaves three prompts: two for them and one for "q".
  CapturingConsole longest(std::string(kShellMaxLineLength, ' ') + "\r\n" + std::string(kShellMaxLineLength, ' ') + "\nq\n");
  RunShell(*device, longest);
  EXPECT_EQ(longest.out, "> > > ");

  // One character over the bound. Had the line been accepted, it would have been answered as an
  // unrecognized command, and the write after it would have reached the bus.
  CapturingConsole console(std::string(kShellMaxLineLength + 1, 'w') + "\nwrite { 55 }\nq\n");
  try {
    RunShell(*device, console);
    ADD_FAILURE() << "no error";
  } catch (const wexception& e) {
    // The text contains the value of kShellMaxLineLength in digits, so a change to the constant
    // needs a change here.
    EXPECT_EQ(e.message(), "Input line longer than 1048576 characters; a shell command line holds at most that");
  }
  // The prompt is written before the line is read, so it is already out when the error is raised.
  EXPECT_EQ(console.out, "> ");
  EXPECT_TRUE(slave.bus.Transfers.empty());
}

TEST(ShellCounts, LargestCountIsOneTransfer) {
  // The second count is 8193 because the written byte 33 is included with the 8192 read. Each
  // answer supplies just one byte, so the expected output is that byte followed by 8191 zeros.
  ScriptedSlave slave({{S::FullTransfer, 8192, {0x01}}, {S::FullTransfer, 8193, {0x02}}});
  std::unique_ptr<I2cDevice> device = slave.Open();
  CapturingConsole console("read 8192\nwriteread { 33 } 8192\nq\n");
  RunShell(*device, console);
  EXPECT_EQ(console.out, ">  1" + Repeat(" 0", 8191) + "\n>  2" + Repeat(" 0", 8191) + "\n> ");
  EXPECT_EQ(Transcript(slave.bus.Transfers), (std::vector<std::string>{"R / 8192", "WR 33 / 8192"}));
}

// A device whose settings are what the test says (the front end always opens in fast mode).
TEST(ShellInfo, ShowsAddressInHexAndEachBusSpeed) {
  FakeBus bus;
  // The second argument is the id that info prints. It ends in non-ASCII bytes to show that they
  // pass through to the output unchanged.
  bus.AddController("I2C7", "ACPI\\ABCD0001\\\xE2\x82\xAC");
  struct Case {
    std::uint32_t Address;
    I2cBusSpeed Speed;
    std::string Output;
  };
  // The address is printed in hex without padding, so 0x08 appears as 0x8, and without being cut
  // to a bus address width, as 0x1fffffff shows. The last case casts 2 to the speed type to reach
  // the text for a value the shell does not know.
  const std::vector<Case> cases = {
      {0x4A, I2cBusSpeed::StandardMode,
       "       DeviceId: ACPI\\ABCD0001\\\xE2\x82\xAC\n  Slave address: 0x4a\n      Bus Speed: StandardMode (100Khz)\n"},
      {0x08, I2cBusSpeed::FastMode,
       "       DeviceId: ACPI\\ABCD0001\\\xE2\x82\xAC\n  Slave address: 0x8\n      Bus Speed: FastMode (400kHz)\n"},
      {0x1FFFFFFF, static_cast<I2cBusSpeed>(2),
       "       DeviceId: ACPI\\ABCD0001\\\xE2\x82\xAC\n  Slave address: 0x1fffffff\n"
       "      Bus Speed: [Invalid bus speed]\n"},
  };
  for (const Case& c : cases) {
    // Goes through FromId because it takes the connection settings directly, whereas
    // OpenDeviceByName has no parameter for the speed.
    std::unique_ptr<I2cDevice> device = bus.FromId(bus.Controllers[0].Id, I2cConnectionSettings{c.Address, c.Speed});
    // There is no "q" here; the second prompt in the expected text is the one at which the input
    // ends.
    CapturingConsole console("info\n");
    RunShell(*device, console);
    EXPECT_EQ(console.out, "> " + c.Output + "> ");
  }
  // Checked once after all cases: info describes the connection from its settings and sends
  // nothing.
  EXPECT_TRUE(bus.Transfers.empty());
}

TEST(ShellErrors, UnknownStatusEndsTheShellWithAnError) {
  // Runs all three transferring commands, as each one has to reject a status it does not know.
  for (const char* line : {"write { 55 }", "read 1", "writeread { 55 } 1"}) {
    SCOPED_TRACE(line);
    // The answer carries a byte, 0x12, that must not be printed. It is also the only answer, so if
    // the shell went on to the "read 1" that follows, the slave would report an unexpected
    // transfer.
    ScriptedSlave slave({{static_cast<I2cTransferStatus>(5), 1, {0x12}}});
    std::unique_ptr<I2cDevice> device = slave.Open();
    CapturingConsole console(std::string(line) + "\nread 1\nq\n");
    try {
      RunShell(*device, console);
      ADD_FAILURE() << "no error raised";
    } catch (const wexception& e) {
      EXPECT_EQ(e.message(), "Invalid transfer status value");
    }
    // Nothing printed for the transfer, no further line read.
    EXPECT_EQ(console.out, "> ");
    EXPECT_EQ(slave.bus.Transfers.size(), 1u);
  }
}

TEST(ShellErrors, PlatformFailurePassesToTheCaller) {
  FakeBus bus;
  // The return type is spelled out because the body only throws; it would otherwise be deduced as
  // void and the lambda would not fit a handler that returns a result.
  bus.AddController("I2C1").Slaves[0x40] = [](const FakeTransfer&, std::span<std::uint8_t>) -> I2cTransferResult {
    throw PlatformException(-2147024891, "Access is denied.");
  };
  std::unique_ptr<I2cDevice> device = OpenDeviceByName(bus, 0x40, std::string("I2C1"));
  CapturingConsole console("read 2\nq\n");
  // Unlike a bad transfer status, which the shell reports itself, this exception comes from the
  // bus and must leave RunShell with its type intact.
  EXPECT_THROW(RunShell(*device, console), PlatformException);
  EXPECT_EQ(console.out, "> ");
}

// A console whose standard input has already failed when the shell starts.
class FailedInputConsole final : public Console {
 public:
  void Write(Stream, std::string_view bytes) override { out.append(bytes); }
  // Counts the calls and returns false without touching the line. The count is what tells a shell
  // that never asked for input from one that asked and got nothing.
  bool ReadLine(std::string&, std::size_t) override {
    ++reads;
    return false;
  }
  bool InputFailed() override { return true; }
  std::string out;
  int reads = 0;
};

// Differs from an input that is merely empty, for which the shell prints one prompt before it
// ends. Here neither a prompt nor a read may happen, so the failed state has to be checked ahead
// of both.
TEST(ShellInput, FailedInputEndsAtOnceWithoutPrompt) {
  ScriptedSlave slave({});
  std::unique_ptr<I2cDevice> device = slave.Open();
  FailedInputConsole console;
  RunShell(*device, console);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.reads, 0);
}

// The front end: six arguments with argument 3 not "W" open the shell on the named controller.
TEST(ShellFromTheEntry, OpensTheNamedControllerAndReportsErrors) {
  // I2C0 has no slave, so a front end that picked the wrong controller could not produce the bytes
  // expected below.
  ToolFixture tool;
  tool.bus.AddController("I2C0");
  // Fills whatever buffer it is given with B0, B1 and so on, and reports the buffer's size as the
  // count. That is right for a plain read, the only transfer sent here; a write-read would also
  // have to count its written bytes.
  tool.bus.AddController("I2C1").Slaves[0x40] = [](const FakeTransfer&, std::span<std::uint8_t> in) {
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(0xB0 + i);
    return I2cTransferResult{S::FullTransfer, static_cast<std::uint32_t>(in.size())};
  };
  // The last three strings only bring the number of arguments to six; "a" stands in the place
  // where "W" would select something other than the shell.
  const std::vector<std::string> args = {"0x40", "I2C1", "a", "b", "c", "d"};

  ToolRun r = tool.Run(args, "info\nread 2\nq\n");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out,
            "  Type 'help' for a list of commands\n"
            ">        DeviceId: FAKE\\I2C1\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n"
            ">  b0 b1\n> ");
  EXPECT_EQ(r.Err, "");
  // An assertion that stops the test, because the next line indexes the first element.
  ASSERT_EQ(tool.bus.Openings.size(), 1u);
  EXPECT_EQ(tool.bus.Openings[0].BusSpeed, I2cBusSpeed::FastMode);

  // An unknown status ends the run with the front end's error line.
  tool.bus.Controllers[1].Slaves[0x40] = [](const FakeTransfer&, std::span<std::uint8_t>) {
    // The handler is replaced on the same controller, index 1 being the second one added, so the
    // next run meets a status value outside the known ones.
    return I2cTransferResult{static_cast<I2cTransferStatus>(-1), 0};
  };
  // The result is assigned anew, so the output compared below belongs to this run alone: the
  // greeting and the one prompt before the failing write.
  r = tool.Run(args, "write { 1 }\nq\n");
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "  Type 'help' for a list of commands\n> ");
  EXPECT_EQ(r.Err, "Error: Invalid transfer status value\n");
}

// The simulated-bus flash tool as a process, its standard input a piped script. Without a bench
// file it runs the default bench: "I2C1" with the PD controller at 0x40.
TEST(ShellProcess, PipedScriptOnTheDefaultBench) {
  // The directory stays empty, and without a bench file in it the tool falls back to the default
  // bench.
  TempDir dir;
  const std::vector<std::string> args = {"0x40", "I2C1", "a", "b", "c", "d"};
  // The write after "q" must have no effect: there is no prompt for it in the expected output.
  ProcessResult r = RunProcess(PD_TOOL_SIM_EXE, args, dir.path(),
                               "help\ninfo\nwriteread { b6 } 2\nwrite { a0 01 02 03 04 05 06 }\n"
                               "writeread { a0 } 6\nread 0\nHelp\n\nwrite { 1ff }\nq\nwrite { a0 }\n");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "");
  // Where two prompts stand together, the command between them printed nothing: once for the
  // completed write and once for the blank line.
  EXPECT_EQ(r.Out, "  Type 'help' for a list of commands\n> " + kHelpText +
                       ">        DeviceId: SIM\\I2C1\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n"
                       ">  0 3\n> >  1 2 3 4 5 6\n"
                       "> Count out of range [1, 8192]: 0\nUsage: read 4\n"
                       "> " + Unrecognized("Help") + "> > Out of range [0, 0xff]: 1ff\n" + kWriteUsage + "> ");

  // The end of input ends the shell like "q"; lines may end in CR LF.
  r = RunProcess(PD_TOOL_SIM_EXE, args, dir.path(), "writeread { b6 } 2\r\ninfo extra\r\n");
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Err, "");
  // A separate process with a new bench, so the redriver bytes written in the run before play no
  // part. The output is the same as with plain LF line ends.
  EXPECT_EQ(r.Out, "  Type 'help' for a list of commands\n>  0 3\n"
                   ">        DeviceId: SIM\\I2C1\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n> ");

  // A controller name that is not on the bench.
  r = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "I2C9", "a", "b", "c", "d"}, dir.path(), "q\n");
  EXPECT_EQ(r.ExitCode, 1);
  // Not even the greeting appears, so the controller has to be found before the shell is
  // announced.
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: I2C controller not found\n");
}

// A bench of two controllers, each with a PD controller at 0x40 that holds other redriver
// bytes: the shell works on the controller argument 2 names, and the wire shows only its
// transfers.
TEST(ShellProcess, TwoControllersOpensTheOneNamed) {
  TempDir dir;
  // Both faults belong to the device on I2C1 and count its transfers. "partial 3 at 2" stops the
  // second one after three bytes, the written A0 and two read, so a1 a2 arrive and the other four
  // stay 0; "throw at 3" ends the third with an error. I2C0 has no id line and is shown under the
  // id SIM\I2C0.
  dir.WriteFile("i2c-sim.ini",
                "[sim]\n"
                "transcript = wire.log\n"
                "[controller I2C0]\n"
                "[controller I2C1]\n"
                "id = SIM\\SECOND\n"
                "[device I2C0 0x40]\n"
                "redriver = 01 02 03 04 05 06\n"
                "[device I2C1 0x40]\n"
                "redriver = a1 a2 a3 a4 a5 a6\n"
                "fault = partial 3 at 2\n"
                "fault = throw at 3\n");
  // The same writeread three times, so that the transfers numbered 2 and 3 in the fault lines are
  // reached. Both runs use this script, and any difference between them comes from the controller.
  const std::string script = "info\nwriteread { a0 } 6\nwriteread { a0 } 6\nwriteread { a0 } 6\nq\n";

  ProcessResult second = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "I2C1", "a", "b", "c", "d"}, dir.path(), script);
  EXPECT_EQ(second.ExitCode, 1);
  EXPECT_EQ(second.Out,
            "  Type 'help' for a list of commands\n"
            ">        DeviceId: SIM\\SECOND\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n"
            ">  a1 a2 a3 a4 a5 a6\n"
            "> Partial Transfer. Transferred 3 bytes\n a1 a2 0 0 0 0\n> ");
  // The exception raised by the third transfer leaves the shell and becomes the front end's error
  // line. The prompt for that command is already on standard output, and "q" is never read.
  EXPECT_EQ(second.Err, "Error: The request could not be performed because of an I/O device error.\n");

  // Runs in the same directory, so it reads the same bench file and writes to the same wire.log.
  ProcessResult first = RunProcess(PD_TOOL_SIM_EXE, {"0x40", "I2C0", "a", "b", "c", "d"}, dir.path(), script);
  EXPECT_EQ(first.ExitCode, 0);
  EXPECT_EQ(first.Err, "");
  EXPECT_EQ(first.Out,
            "  Type 'help' for a list of commands\n"
            ">        DeviceId: SIM\\I2C0\n  Slave address: 0x40\n      Bus Speed: FastMode (400kHz)\n"
            ">  1 2 3 4 5 6\n>  1 2 3 4 5 6\n>  1 2 3 4 5 6\n> ");

  // The log holds both runs, the second added after the first, so these lines follow the order in
  // which the processes were started. The transfer that threw has its line, info has none, and no
  // line comes from the controller that was not named.
  EXPECT_EQ(WithoutTimes(TextLines(dir.ReadFile("wire.log"))), (std::vector<std::string>{
                                    "WR A0 / 6  => FullTransfer 7 : A1 A2 A3 A4 A5 A6",
                                    "WR A0 / 6  => PartialTransfer 3 : A1 A2",
                                    "WR A0 / 6  => throw 0x8007045D The request could not be performed because of an I/O device error.",
                                    "WR A0 / 6  => FullTransfer 7 : 01 02 03 04 05 06",
                                    "WR A0 / 6  => FullTransfer 7 : 01 02 03 04 05 06",
                                    "WR A0 / 6  => FullTransfer 7 : 01 02 03 04 05 06",
                                }));
}

}  // namespace
}  // namespace pd::test
