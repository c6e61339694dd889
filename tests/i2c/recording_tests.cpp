// The transcript form read and written, and the recording decorator over a scripted bus.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/recording.h"
#include "flashtool/i2c/transcript.h"
#include "tests/support/capturing_console.h"
#include "tests/support/fake_bus.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transcript_text.h"
#include "tests/support/tool_fixture.h"

namespace pd::test {
namespace {

using S = I2cTransferStatus;

class Lines final : public TranscriptSink {
 public:
  void Append(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

// Every form a line can take reads back into a transfer that writes the same line again.
TEST(Transcript, EveryFormReadsBackAndWritesTheSameLine) {
  struct Case {
    const char* line;
    I2cTransferKind kind;
    std::vector<std::uint8_t> out;
    std::size_t readCount;
    S status;
    std::uint32_t moved;
    std::vector<std::uint8_t> in;
  };
  const Case cases[] = {
      {"t=0 W FE 5A A5  => FullTransfer 3", I2cTransferKind::Write, {0xFE, 0x5A, 0xA5}, 0, S::FullTransfer, 3, {}},
      {"t=95 WR FF C0 / 4  => FullTransfer 6 : 6D 27 00 00", I2cTransferKind::WriteRead, {0xFF, 0xC0}, 4,
       S::FullTransfer, 6, {0x6D, 0x27, 0x00, 0x00}},
      // The read stopped after two of six bytes; the write went through.
      {"t=7 WR A0 / 6  => PartialTransfer 3 : A1 A2", I2cTransferKind::WriteRead, {0xA0}, 6, S::PartialTransfer, 3,
       {0xA1, 0xA2}},
      // The write stopped: nothing was read.
      {"t=7 WR FF FE / 1  => PartialTransfer 1 :", I2cTransferKind::WriteRead, {0xFF, 0xFE}, 1, S::PartialTransfer, 1,
       {}},
      {"t=282 R / 2  => SlaveAddressNotAcknowledged 0 :", I2cTransferKind::Read, {}, 2, S::SlaveAddressNotAcknowledged,
       0, {}},
      {"t=18446744073709551615 R / 1  => FullTransfer 1 : FF", I2cTransferKind::Read, {}, 1, S::FullTransfer, 1, {0xFF}},
      {"t=3 W 1A  => ClockStretchTimeout 0", I2cTransferKind::Write, {0x1A}, 0, S::ClockStretchTimeout, 0, {}},
      {"t=3 W B6  => UnknownError 0", I2cTransferKind::Write, {0xB6}, 0, S::UnknownError, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string problem;
    const std::optional<TranscriptTransfer> t = ParseTransfer(c.line, problem);
    ASSERT_TRUE(t) << problem;
    EXPECT_EQ(t->Kind, c.kind);
    EXPECT_EQ(t->Out, c.out);
    EXPECT_EQ(t->ReadCount, c.readCount);
    EXPECT_FALSE(t->Threw);
    EXPECT_EQ(t->Result.Status, c.status);
    EXPECT_EQ(t->Result.BytesTransferred, c.moved);
    EXPECT_EQ(t->In, c.in);
    EXPECT_EQ(FormatTransfer(*t), c.line);
  }

  // The reason may still hold that of a line read before, which is refused: this one reads all the same.
  std::string problem = "left from an earlier line";
  const auto thrown = ParseTransfer("t=310 W B6  => throw 0x8007045D The request could not be performed.", problem);
  ASSERT_TRUE(thrown) << problem;
  EXPECT_TRUE(thrown->Threw);
  EXPECT_EQ(static_cast<std::uint32_t>(thrown->Code), 0x8007045Du);
  EXPECT_EQ(thrown->Message, "The request could not be performed.");
  EXPECT_EQ(FormatTransfer(*thrown), "t=310 W B6  => throw 0x8007045D The request could not be performed.");
  // A line written on Windows by hand still reads.
  EXPECT_TRUE(ParseTransfer("t=0 W 1A  => FullTransfer 1\r", problem)) << problem;
}

TEST(Transcript, LinesThatAreNoTransferAreRefusedWithTheReason) {
  const std::pair<const char*, const char*> cases[] = {
      {"t=0 W 1A FullTransfer 1", "\" => \""},
      {"0 W 1A  => FullTransfer 1", "t=<microseconds>"},
      {"t=0 X 1A  => FullTransfer 1", "unknown transfer kind \"X\""},
      {"t=0 W 1G  => FullTransfer 1", "\"1G\" is not a byte"},
      {"t=0 W 1A / 2  => FullTransfer 1", "a write has no read count"},
      {"t=0 WR 1A  => FullTransfer 1 :", "\"/ <count>\""},
      {"t=0 W 1A  => Done 1", "status name"},
      {"t=0 W 1A  => FullTransfer 2", "more bytes moved than the transfer has"},
      {"t=0 WR 1A / 2  => FullTransfer 3", "\": <bytes read>\""},
      // Three bytes moved deliver two read bytes; the line must list exactly those.
      {"t=0 WR 1A / 2  => FullTransfer 3 : 01", "deliver 2 read bytes, and the line lists 1"},
      {"t=0 WR 1A / 2  => PartialTransfer 1 : 01", "deliver 0 read bytes, and the line lists 1"},
      {"t=0 W 1A  => FullTransfer 1 : 01", "unexpected text after the result"},
      {"t=0 W 1A  => throw 8007045D", "throw 0x<code>"},
  };
  for (const auto& [line, reason] : cases) {
    std::string problem;
    EXPECT_FALSE(ParseTransfer(line, problem)) << line;
    EXPECT_NE(problem.find(reason), std::string::npos) << line << "\n" << problem;
  }
}

// The run line holds the whole command line on one line, whatever its arguments hold, and reads
// back into the very arguments, controller, address and speed.
TEST(Transcript, TheRunLineIsOneLineAndReadsBackExactly) {
  struct Case {
    std::vector<std::string> args;
    std::string controller;
    const char* line;
  };
  const Case cases[] = {
      {{"KVOZEROvu.exe", "0x40", "1", "fw.bin", "W"}, "SIM\\I2C1",
       "# run: KVOZEROvu.exe 0x40 1 fw.bin W | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz"},
      // A Windows path stands as typed; the id of a Windows controller too.
      {{"KVOZEROvu.exe", "0x40", "1", "C:\\fw\\new.bin", "W"}, "\\\\?\\ACPI#INT33C3#1",
       "# run: KVOZEROvu.exe 0x40 1 C:\\fw\\new.bin W | controller: \\\\?\\ACPI#INT33C3#1 | address: 0x40 | speed: 400 kHz"},
      {{"KVOZEROvu", "0x40", "I2C1", "two\nlines", "C:\\my fw\\new.bin", "", "|", "say \"hi\"", "cr\r"}, "ACPI\\I2C1",
       "# run: KVOZEROvu 0x40 I2C1 \"two\\nlines\" \"C:\\\\my fw\\\\new.bin\" \"\" \"|\" \"say \\\"hi\\\"\" \"cr\\r\" | "
       "controller: ACPI\\I2C1 | address: 0x40 | speed: 400 kHz"},
      // A controller id with a line break, or beginning with a quote, is quoted; " | " in it is kept.
      {{"KVOZEROvu"}, "odd\nid | address: 0x41", "# run: KVOZEROvu | controller: \"odd\\nid | address: 0x41\" | address: 0x40 | speed: 400 kHz"},
      {{"KVOZEROvu"}, "\"quoted", "# run: KVOZEROvu | controller: \"\\\"quoted\" | address: 0x40 | speed: 400 kHz"},
  };
  I2cConnectionSettings settings;
  settings.SlaveAddress = 0x40;
  settings.BusSpeed = I2cBusSpeed::FastMode;
  for (const Case& c : cases) {
    const std::string line = FormatRunLine(c.args, c.controller, settings);
    EXPECT_EQ(line, c.line);
    std::string problem;
    const std::optional<TranscriptRun> run = ParseRunLine(line, problem);
    ASSERT_TRUE(run) << line << "\n" << problem;
    EXPECT_EQ(run->CommandLine, c.args);
    EXPECT_EQ(run->ControllerId, c.controller);
    EXPECT_EQ(run->SlaveAddress, 0x40u);
    EXPECT_EQ(run->SpeedKHz, 400u);
  }
}

// Run lines written before quoted words were escaped read as they stood, where a backslash begins
// no escape; lines that are no run line are refused.
TEST(Transcript, EarlierRunLinesStillReadAndBrokenOnesAreRefused) {
  std::string problem;
  const std::optional<TranscriptRun> old = ParseRunLine(
      "# run: KVOZEROvu.exe 0x41 0 \"C:\\my fw\\new.bin\" W | controller: \\\\?\\ACPI#INT33C3#1 | address: 0x41 | "
      "speed: 100 kHz\r",
      problem);
  ASSERT_TRUE(old) << problem;
  EXPECT_EQ(old->CommandLine, (std::vector<std::string>{"KVOZEROvu.exe", "0x41", "0", "C:\\my fw\\new.bin", "W"}));
  EXPECT_EQ(old->ControllerId, "\\\\?\\ACPI#INT33C3#1");
  EXPECT_EQ(old->SlaveAddress, 0x41u);
  EXPECT_EQ(old->SpeedKHz, 100u);
  for (const char* line : {
           "# run: KVOZEROvu 0x40 1 V",
           "# run: KVOZEROvu | controller: X | address: 40 | speed: 400 kHz",
           "# run: KVOZEROvu | controller: X | address: 0x40 | speed: fast kHz",
           "# run: KVOZEROvu | controller: X | speed: 400 kHz",
           "# run: \"KVOZEROvu | controller: X | address: 0x40 | speed: 400 kHz",
           "# KVOZEROvu | controller: X | address: 0x40 | speed: 400 kHz",
       }) {
    EXPECT_FALSE(ParseRunLine(line, problem)) << line;
    EXPECT_NE(problem.find("a run line reads"), std::string::npos) << problem;
  }
}

TEST(Transcript, AFailedOpeningReadsBack) {
  TranscriptOpening none;
  none.Microseconds = 12;
  TranscriptOpening thrown;
  thrown.Threw = true;
  thrown.Code = static_cast<std::int32_t>(0x80070005);
  thrown.Message = "Access is denied.";
  for (const auto& [opening, line] : {std::pair{none, "t=12 FromId  => no device"},
                                      std::pair{thrown, "t=0 FromId  => throw 0x80070005 Access is denied."}}) {
    EXPECT_EQ(FormatOpening(opening), line);
    EXPECT_TRUE(IsOpeningLine(line));
    std::string problem = "left from an earlier line";
    const std::optional<TranscriptOpening> read = ParseOpening(line, problem);
    ASSERT_TRUE(read) << problem;
    EXPECT_EQ(read->Microseconds, opening.Microseconds);
    EXPECT_EQ(read->Threw, opening.Threw);
    EXPECT_EQ(read->Code, opening.Code);
    EXPECT_EQ(read->Message, opening.Message);
  }
  EXPECT_FALSE(IsOpeningLine("t=0 W 1A  => FullTransfer 1"));
  std::string problem;
  EXPECT_FALSE(ParseOpening("t=0 FromId  => device", problem));
  EXPECT_FALSE(ParseOpening("t=0 FromId  => throw 80070005", problem));
}

// A console line keeps any text on one line and reads back into the very bytes; a progress mark
// (0xDB, no UTF-8) and control bytes are escaped, UTF-8 text stands as it is.
TEST(Transcript, AConsoleLineKeepsTheTextOnOneLineAndReadsItBack) {
  struct Case {
    bool error;
    std::string text;
    const char* line;
  };
  const Case cases[] = {
      {false, "Erase All OK!\n", "t=7 stdout \"Erase All OK!\\n\""},
      {false, "\xDB", "t=7 stdout \"\\xDB\""},
      {true, "Error: cannot open \"C:\\my fw\\x.bin\"\r\n", "t=7 stderr \"Error: cannot open \\\"C:\\\\my fw\\\\x.bin\\\"\\r\\n\""},
      {false, "caf\xC3\xA9\t\x01\x7F", "t=7 stdout \"caf\xC3\xA9\\t\\x01\\x7F\""},
      {false, "", "t=7 stdout \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TranscriptConsole console;
    console.Microseconds = 7;
    console.Error = c.error;
    console.Text = c.text;
    EXPECT_EQ(FormatConsoleLine(console), c.line);
    EXPECT_TRUE(IsConsoleLine(c.line));
    std::string problem;
    const std::optional<TranscriptConsole> read = ParseConsoleLine(c.line, problem);
    ASSERT_TRUE(read) << problem;
    EXPECT_EQ(read->Microseconds, 7u);
    EXPECT_EQ(read->Error, c.error);
    EXPECT_EQ(read->Text, c.text);
  }
  EXPECT_FALSE(IsConsoleLine("t=0 W 1A  => FullTransfer 1"));
  for (const char* bad : {"t=0 stdout text", "t=0 stdout \"a\\q\"", "t=0 stdout \"a\\x4\"", "t=0 stdout \"a\"b\"",
                          "t=x stdout \"a\"", "t=0 stdout \"a"}) {
    std::string problem;
    EXPECT_FALSE(ParseConsoleLine(bad, problem)) << bad;
    EXPECT_FALSE(problem.empty());
  }
}

// A recording's console lines are kept with their place among the transfers, and are no
// transfers: a recording without them reads as before.
TEST(Transcript, ARecordingKeepsItsConsoleLinesApartFromItsTransfers) {
  const std::string run = "# run: KVOZEROvu 0x40 1 V | controller: I2C1 | address: 0x40 | speed: 400 kHz\n";
  const std::string transfers = "t=0 W B6  => FullTransfer 1\nt=5 WR B6 / 2  => FullTransfer 3 : 00 04\n";
  const Recording plain = ParseRecording(run + transfers, "rec.log");
  const Recording printed = ParseRecording(
      run + "t=0 stdout \"Check Fw version\\n\"\n" + "t=0 W B6  => FullTransfer 1\n" + "t=5 stderr \"x\"\n" +
          "t=5 WR B6 / 2  => FullTransfer 3 : 00 04\n" + "t=9 stdout \"Fw version=0.04\\n\"\n" + run,
      "rec.log");
  EXPECT_TRUE(plain.Prints.empty());
  ASSERT_EQ(printed.Steps.size(), plain.Steps.size());
  for (std::size_t i = 0; i < plain.Steps.size(); ++i) {
    EXPECT_EQ(FormatTransfer(printed.Steps[i].Transfer), FormatTransfer(plain.Steps[i].Transfer));
  }
  ASSERT_EQ(printed.Prints.size(), 3u);
  EXPECT_EQ(printed.Prints[0].After, 0u);
  EXPECT_EQ(printed.Prints[1].After, 1u);
  EXPECT_TRUE(printed.Prints[1].Console.Error);
  EXPECT_EQ(printed.Prints[2].After, 2u);
  EXPECT_EQ(printed.Prints[2].Console.Text, "Fw version=0.04\n");
  EXPECT_EQ(printed.Prints[2].Line, 6);
  EXPECT_EQ(printed.EndLine, 7);
  try {
    ParseRecording(run + "t=0 stdout \"unclosed\n", "rec.log");
    ADD_FAILURE() << "read";
  } catch (const RecordingError& e) {
    EXPECT_EQ(e.line(), 2);
  }
}

// A scripted controller 0x40 on "I2C1": chip id on FF C0, a stop after one read byte on A0, a
// failing platform call on B6.
struct Scripted {
  Scripted() {
    bus->AddController("I2C1", "ACPI\\I2C1").Slaves[0x40] = [](const FakeTransfer& t, std::span<std::uint8_t> in) {
      if (t.Out == std::vector<std::uint8_t>{0xFF, 0xC0}) {
        const std::uint8_t id[] = {0x6D, 0x27, 0x00, 0x00};
        std::copy(std::begin(id), std::end(id), in.begin());
        return I2cTransferResult{S::FullTransfer, 6};
      }
      if (t.Out == std::vector<std::uint8_t>{0xA0}) {
        in[0] = 0x11;
        return I2cTransferResult{S::PartialTransfer, 2};
      }
      if (t.Out == std::vector<std::uint8_t>{0xB6}) throw PlatformException(0x1F, "A device attached to the system is not functioning.");
      return I2cTransferResult{S::FullTransfer, static_cast<std::uint32_t>(t.Out.size() + t.ReadCount)};
    };
  }
  std::unique_ptr<FakeBus> bus = std::make_unique<FakeBus>();
  FakeBus& scripted = *bus;
  FakeClock clock;
};

// The console text of a recorded run reaches the console underneath unchanged and goes into the
// recording as console lines: what came before the run line follows it, with its own stamps, and
// a run that opened no device records none of it.
TEST(Recording, TheConsoleTextFollowsTheRunLineAndStandsBetweenTheTransfers) {
  Scripted s;
  auto lines = std::make_shared<Lines>();
  CapturingConsole screen;
  RecordingConsole console(screen, s.clock, lines);
  RecordingPlatform platform(std::move(s.bus), s.clock, lines, {"KVOZEROvu", "0x40", "1", "V"}, &console);
  console.Out("Check Fw version\n");
  s.clock.SleepMilliseconds(1);
  std::unique_ptr<I2cDevice> device = OpenDevice(platform, 0x40, true);
  const std::uint8_t exitTcpc[] = {0xFE, 0x5A, 0xA5};
  device->WritePartial(exitTcpc);
  console.Out("%c", 0xDB);
  console.Err("Error: %s\n", "x");
  device->WritePartial(exitTcpc);
  EXPECT_EQ(screen.both, "Check Fw version\n\xDB" "Error: x\n");
  EXPECT_EQ(lines->lines, (std::vector<std::string>{
                              "# run: KVOZEROvu 0x40 1 V | controller: ACPI\\I2C1 | address: 0x40 | speed: 400 kHz",
                              "t=0 stdout \"Check Fw version\\n\"",
                              "t=1000 W FE 5A A5  => FullTransfer 3",
                              "t=1000 stdout \"\\xDB\"",
                              "t=1000 stderr \"Error: x\\n\"",
                              "t=1000 W FE 5A A5  => FullTransfer 3",
                          }));

  Scripted none;
  auto nothing = std::make_shared<Lines>();
  CapturingConsole other;
  RecordingConsole unopened(other, none.clock, nothing);
  unopened.Out("Command Set Fail,EXIT!\n");
  EXPECT_EQ(other.out, "Command Set Fail,EXIT!\n");
  EXPECT_TRUE(nothing->lines.empty());
}

TEST(Recording, EachTransferIsOneLineStampedWhenItStartsAfterTheRunLine) {
  Scripted s;
  auto lines = std::make_shared<Lines>();
  RecordingPlatform platform(std::move(s.bus), s.clock, lines,
                             {"KVOZEROvu.exe", "0x40", "1", "my image.bin", "W"});
  // Enumeration reaches the bus unchanged and is not a transfer.
  ASSERT_EQ(platform.FindAll(std::nullopt).size(), 1u);
  std::unique_ptr<I2cDevice> device = OpenDevice(platform, 0x40, true);
  EXPECT_EQ(device->DeviceId(), "ACPI\\I2C1");
  EXPECT_EQ(device->ConnectionSettings().SlaveAddress, 0x40u);

  const std::uint8_t exitTcpc[] = {0xFE, 0x5A, 0xA5};
  EXPECT_EQ(device->WritePartial(exitTcpc).BytesTransferred, 3u);
  s.clock.SleepMilliseconds(5);
  std::uint8_t id[4] = {};
  const std::uint8_t chipId[] = {0xFF, 0xC0};
  device->WriteReadPartial(chipId, id);
  EXPECT_EQ(id[0], 0x6D);  // what the tool reads is what the bus delivered
  std::uint8_t redriver[6] = {};
  const std::uint8_t a0[] = {0xA0};
  EXPECT_EQ(device->WriteReadPartial(a0, redriver).Status, S::PartialTransfer);
  std::uint8_t two[2] = {};
  device->ReadPartial(two);
  const std::uint8_t b6[] = {0xB6};
  EXPECT_THROW(device->WritePartial(b6), PlatformException);

  EXPECT_EQ(lines->lines, (std::vector<std::string>{
                              "# run: KVOZEROvu.exe 0x40 1 \"my image.bin\" W | controller: ACPI\\I2C1 | address: 0x40 | "
                              "speed: 400 kHz",
                              "t=0 W FE 5A A5  => FullTransfer 3",
                              "t=5000 WR FF C0 / 4  => FullTransfer 6 : 6D 27 00 00",
                              "t=5000 WR A0 / 6  => PartialTransfer 2 : 11",
                              "t=5000 R / 2  => FullTransfer 2 : 00 00",
                              "t=5000 W B6  => throw 0x0000001F A device attached to the system is not functioning.",
                          }));

  // A second opening in the same run does not repeat the run line; an address held elsewhere
  // gives no device, as without recording.
  s.scripted.Controllers[0].InUse.insert(0x41);
  EXPECT_THROW(OpenDevice(platform, 0x41, false), wexception);
  EXPECT_EQ(lines->lines.size(), 6u);
}

// The run's opening that fails is recorded after the run line: the platform gave no device, or
// its call raised; a later opening of the same run is not the run's.
TEST(Recording, AFailedOpeningOfTheRunIsRecorded) {
  I2cConnectionSettings settings;
  settings.SlaveAddress = 0x40;
  {
    Scripted s;
    s.scripted.Controllers[0].InUse.insert(0x40);
    s.clock.SleepMilliseconds(2);
    auto lines = std::make_shared<Lines>();
    RecordingPlatform platform(std::move(s.bus), s.clock, lines, {"KVOZEROvu", "0x40", "0", "V"});
    EXPECT_THROW(OpenDevice(platform, 0x40, false), wexception);
    EXPECT_EQ(lines->lines, (std::vector<std::string>{
                                "# run: KVOZEROvu 0x40 0 V | controller: ACPI\\I2C1 | address: 0x40 | speed: 100 kHz",
                                "t=2000 FromId  => no device"}));
  }
  {
    Scripted s;
    auto lines = std::make_shared<Lines>();
    RecordingPlatform platform(std::move(s.bus), s.clock, lines, {"KVOZEROvu"});
    EXPECT_THROW(platform.FromId("ACPI\\I2C9", settings), PlatformException);
    EXPECT_EQ(lines->lines, (std::vector<std::string>{
                                "# run: KVOZEROvu | controller: ACPI\\I2C9 | address: 0x40 | speed: 100 kHz",
                                "t=0 FromId  => throw 0xFFFFFFFF no controller with id ACPI\\I2C9"}));
    EXPECT_THROW(platform.FromId("ACPI\\I2C9", settings), PlatformException);
    EXPECT_EQ(lines->lines.size(), 2u);
  }
}

#ifndef _WIN32
// A line that cannot be written whole (a file-size limit met in its middle, `ulimit -f`) is cut
// off again: the file keeps the run up to the line before, every line whole, and takes no later
// line; the run learns why and how many lines are missing, and at its end says so once, naming
// the file.
TEST(Recording, ALineThatCannotBeWrittenWholeIsCutOffAndReportedAtTheEnd) {
  TempDir dir;
  Scripted s;
  const WorkingFolder folder(dir.path());
  RunRecording run;
  std::unique_ptr<I2cPlatform> platform = run.Wrap(std::move(s.bus), s.clock, folder, "wire.log", {"KVOZEROvu", "V"});
  std::unique_ptr<I2cDevice> device = OpenDevice(*platform, 0x40, true);
  const std::string runLine = dir.ReadFile("wire.log");
  ASSERT_EQ(TextLines(runLine).size(), 1u);

  // The limit ten bytes into the next line; SIGXFSZ ignored, as the tool has it.
  const auto xfsz = signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = runLine.size() + 10;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
  const std::uint8_t exitTcpc[] = {0xFE, 0x5A, 0xA5};
  const std::uint32_t moved1 = device->WritePartial(exitTcpc).BytesTransferred;  // the run goes on
  const std::uint32_t moved2 = device->WritePartial(exitTcpc).BytesTransferred;
  setrlimit(RLIMIT_FSIZE, &before);
  signal(SIGXFSZ, xfsz);
  EXPECT_EQ(moved1, 3u);
  EXPECT_EQ(moved2, 3u);

  EXPECT_EQ(dir.ReadFile("wire.log"), runLine);
  CapturingConsole console;
  run.ReportFailure(console);
  EXPECT_EQ(console.out, "");
  EXPECT_EQ(console.err, "Error: cannot write the recording file \"wire.log\" that KVOZEROVU_RECORD names: " +
                             std::string(std::strerror(EFBIG)) + "; 2 of the run's 3 lines are not in it\n");

  // A recording whose lines were all written says nothing.
  RunRecording fine;
  Scripted t;
  std::unique_ptr<I2cPlatform> recorded = fine.Wrap(std::move(t.bus), t.clock, folder, "fine.log", {"KVOZEROvu"});
  OpenDevice(*recorded, 0x40, true)->WritePartial(exitTcpc);
  CapturingConsole quiet;
  fine.ReportFailure(quiet);
  EXPECT_EQ(quiet.err, "");
  EXPECT_EQ(TextLines(dir.ReadFile("fine.log")).size(), 2u);
}
#endif

TEST(Recording, EveryLineIsInTheFileAsSoonAsItsTransferEnds) {
  TempDir dir;
  Scripted s;
  std::shared_ptr<TranscriptFile> file = TranscriptFile::Open(dir / "wire.log");
  ASSERT_TRUE(file);
  RecordingPlatform platform(std::move(s.bus), s.clock, file, {"KVOZEROvu", "0x40", "1", "V"});
  std::unique_ptr<I2cDevice> device = OpenDevice(platform, 0x40, true);
  const std::uint8_t b6[] = {0xB6};
  EXPECT_THROW(device->WritePartial(b6), PlatformException);
  // The file is still open: a run that dies now keeps both lines.
  EXPECT_EQ(dir.ReadFile("wire.log"),
            "# run: KVOZEROvu 0x40 1 V | controller: ACPI\\I2C1 | address: 0x40 | speed: 400 kHz\n"
            "t=0 W B6  => throw 0x0000001F A device attached to the system is not functioning.\n");
}

// The listing asks the platform for the friendly names; a recorded run's listing must too.
TEST(Recording, TheListingStillAsksForTheFriendlyNames) {
  class NamesOnlyWhenListing final : public I2cPlatform {
   public:
    std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>&) override { return {{"ID1", ""}}; }
    std::vector<I2cControllerInfo> ListAll() override { return {{"ID1", "Bus A"}}; }
    std::unique_ptr<I2cDevice> FromId(const std::string&, const I2cConnectionSettings&) override { return nullptr; }
  };
  TempDir dir;
  FakeClock clock;
  const WorkingFolder folder(dir.path());
  RunRecording run;
  auto recording =
      run.Wrap(std::make_unique<NamesOnlyWhenListing>(), clock, folder, "wire.log", {"KVOZEROvu", "-list"});
  const std::vector<I2cControllerInfo> listed = recording->ListAll();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].Id, "ID1");
  EXPECT_EQ(listed[0].FriendlyName, "Bus A");
}

TEST(Recording, OnlyWhenAskedAndNeverIntoAFileThatCannotBeOpened) {
  TempDir dir;
  FakeClock clock;
  const WorkingFolder folder(dir.path());
  for (const char* none : {static_cast<const char*>(nullptr), ""}) {
    auto bus = std::make_unique<FakeBus>();
    I2cPlatform* plain = bus.get();
    RunRecording recording;
    EXPECT_EQ(recording.Wrap(std::move(bus), clock, folder, none, {"KVOZEROvu"}).get(), plain);
  }
  try {
    RunRecording().Wrap(std::make_unique<FakeBus>(), clock, folder, "none/wire.log", {"KVOZEROvu"});
    ADD_FAILURE() << "no error raised";
  } catch (const wexception& e) {
    EXPECT_EQ(e.message(), "cannot open the recording file \"none/wire.log\" that KVOZEROVU_RECORD names");
  }
  // A name relative to the run's folder; an existing recording is appended to.
  dir.WriteFile("wire.log", "earlier\n");
  RunRecording run;
  auto recording = run.Wrap(std::make_unique<FakeBus>(), clock, folder, "wire.log", {"KVOZEROvu", "-l"});
  recording->FindAll(std::nullopt);
  recording.reset();
  EXPECT_EQ(dir.ReadFile("wire.log"), "earlier\n");
}

// Only a regular file, or a new one, is recorded into, as only such a file is written as a
// result: a folder, a FIFO (whose opening waits for a reader) or a device is not opened, the run
// goes on unrecorded, and says so once at its end.
TEST(Recording, ANameThatIsNoRegularFileLeavesTheRunUnrecorded) {
  TempDir dir;
  FakeClock clock;
  const WorkingFolder folder(dir.path());
  std::vector<std::string> names = {"a folder"};
  std::filesystem::create_directory(dir / "a folder");
#ifndef _WIN32
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A reader, so that an opening of the FIFO for writing would not wait but go through.
  const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  names.push_back("fifo");
  names.push_back("/dev/null");
#endif
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    auto bus = std::make_unique<FakeBus>();
    I2cPlatform* plain = bus.get();
    RunRecording recording;
    EXPECT_EQ(recording.Wrap(std::move(bus), clock, folder, name.c_str(), {"KVOZEROvu"}).get(), plain);
    CapturingConsole console;
    recording.ReportFailure(console);
    EXPECT_EQ(console.out, "");
    EXPECT_EQ(console.err, "Error: cannot write the recording file \"" + name +
                               "\" that KVOZEROVU_RECORD names: not a regular file; the run was not recorded\n");
  }
#ifndef _WIN32
  ::close(reader);
#endif
}

}  // namespace
}  // namespace pd::test
