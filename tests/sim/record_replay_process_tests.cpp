// The simulated-bus flash tool as a process: recording its transfers where the environment asks,
// and replaying a recorded run in place of the virtual controller.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "sim/sim.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/sim_tool_folder.h"
#include "tests/support/transcript_text.h"

namespace pd::test {
namespace {

TEST(RecordProcess, TheRecordingHoldsTheRunLineAndTheBusTranscriptLineForLine) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\ntranscript = bus.log\n[controller I2C1]\n[device I2C1 0x40]\nfault = nack at 1\n");
  const ScopedVariable record("KVOZEROVU_RECORD", "wire.log");
  const ProcessResult r = f.Run({"0x40", "1", "E"});
  EXPECT_EQ(r.ExitCode, 0);
  EXPECT_EQ(r.Out, kLauncherSettingsEcho + "Exit TCPC Mode!!\n Address Fail!!\n");
  const std::string bus = f.dir.ReadFile("bus.log");
  EXPECT_NE(bus.find("=> SlaveAddressNotAcknowledged 0"), std::string::npos) << bus;
  const std::string runLine = "# run: " PD_TOOL_SIM_EXE " 0x40 1 E | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n";
  const std::string first = f.dir.ReadFile("wire.log");
  EXPECT_EQ(WithoutConsoleLines(first), runLine + bus);
  // The next run appends, with its own run line.
  f.Run({"0x40", "1", "E"});
  const std::string both = f.dir.ReadFile("wire.log");
  ASSERT_TRUE(both.starts_with(first));
  EXPECT_EQ(WithoutConsoleLines(both.substr(first.size())), runLine + f.dir.ReadFile("bus.log").substr(bus.size()));
}

// The recording holds what the run printed, each print as a console line stamped where it came
// between the transfers: stream by stream the very text the console showed, the settings echo and
// the header printed before the device opened following the run line.
TEST(RecordProcess, TheRecordingHoldsTheConsoleTextBetweenTheTransfersItCameBetween) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", "[controller I2C1]\n[device I2C1 0x40]\nfault = stuck-bits 0x1234 0xFF\n");
  f.dir.WriteFile("fw.bin", std::string(reinterpret_cast<const char*>(sim::BuiltInImage().data()), sim::BuiltInImage().size()));
  const ScopedVariable record("KVOZEROVU_RECORD", "wire.log");
  const ProcessResult r = f.Run({"0x40", "1", "fw.bin", "W"});
  ASSERT_EQ(r.ExitCode, 0);
  ASSERT_NE(r.Out.find("Verify fail at 4 K 564 Byte,Bin address 4660"), std::string::npos) << r.Out;
  const std::string recording = f.dir.ReadFile("wire.log");
  EXPECT_EQ(ConsoleTextOf(recording, false), r.Out);
  EXPECT_EQ(ConsoleTextOf(recording, true), r.Err);
  const std::vector<std::string> lines = TextLines(recording);
  ASSERT_GT(lines.size(), 3u);
  EXPECT_TRUE(IsRunLine(lines[0]));
  EXPECT_EQ(lines[1], "t=0 stdout \"CheckPD= 0\\n\"");
  // The progress marks are the byte 0xDB, escaped; the verify message stands after the last page
  // read of block 4 (the 20th page read of the verify, after the erase's read of page 0) and
  // before the first transfer of block 5.
  EXPECT_NE(recording.find("stdout \"\\xDB\""), std::string::npos);
  std::size_t pageReads = 0, at = 0;
  for (; at < lines.size() && pageReads < 21; ++at) {
    if (lines[at].find(" WR 00 00 / 256 ") != std::string::npos || lines[at].find(" WR FF F7 / 256 ") != std::string::npos) {
      ++pageReads;
    }
  }
  ASSERT_LT(at, lines.size());
  EXPECT_TRUE(lines[at].starts_with("t=") && lines[at].find(" stdout \"Verify fail at 4 K 564 Byte,Bin address 4660\"") !=
                                                std::string::npos)
      << lines[at];
  EXPECT_FALSE(IsConsoleLine(lines[at + 1])) << lines[at + 1];
}

TEST(RecordProcess, AFileThatCannotBeOpenedStopsTheRunBeforeItBegins) {
  SimToolFolder f;
  f.dir.WriteFile("i2c-sim.ini", "[sim]\ntranscript = bus.log\n[controller I2C1]\n[device I2C1 0x40]\n");
  const ScopedVariable record("KVOZEROVU_RECORD", "no such folder/wire.log");
  const ProcessResult r = f.Run({"0x40", "1", "C"});
  EXPECT_EQ(r.ExitCode, 1);
  EXPECT_EQ(r.Out, "");
  EXPECT_EQ(r.Err, "Error: cannot open the recording file \"no such folder/wire.log\" that KVOZEROVU_RECORD names\n");
  EXPECT_EQ(f.dir.ReadFile("bus.log"), "");  // not one transfer
}

const std::string kBusLog = "[sim]\ntranscript = bus.log\n[controller I2C1]\n";
const std::string kReplayBench = kBusLog + "[device I2C1 0x40]\nreplay = rec.log\n";

#ifndef _WIN32
// A recording named onto something that is no regular file (a device such as /dev/full, a FIFO
// nobody reads, whose opening would wait for ever) is not opened: the run goes on unrecorded and
// says so once, last, on the standard error stream; its exit code, output, verdict and the
// transfers themselves stay as they are.
TEST(RecordProcess, ANameThatIsNoRegularFileIsSaidOnceAtTheEndAndChangesNothingElse) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string faults;
    int exitCode;
  };
  const Case cases[] = {
      {"update that passes", {"0x40", "1", "fw.bin", "W"}, "", 0},
      {"update that fails its verify", {"0x40", "1", "fw.bin", "W"}, "fault = nack at 3300\n", 0},
      {"TCPC exit, ended by an error", {"0x40", "1", "E"}, "fault = throw at 1\n", 1},
  };
  const std::vector<std::uint8_t> image = sim::BuiltInImage();
  for (const char* name : {"/dev/full", "rec.fifo"}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      ProcessResult runs[2];
      std::string verdicts[2], transcripts[2];
      for (int recorded = 0; recorded < 2; ++recorded) {
        SimToolFolder f;
        f.dir.WriteFile("i2c-sim.ini", kBusLog + "[device I2C1 0x40]\n" + c.faults);
        f.dir.WriteFile("fw.bin", std::string(image.begin(), image.end()));
        ASSERT_EQ(::mkfifo((f.dir / "rec.fifo").c_str(), 0600), 0);
        const ScopedVariable record("KVOZEROVU_RECORD", recorded ? name : "");
        runs[recorded] = f.Run(c.args);
        if (f.dir.Exists("LogResult.txt")) verdicts[recorded] = f.dir.ReadFile("LogResult.txt");
        transcripts[recorded] = f.dir.ReadFile("bus.log");
      }
      EXPECT_EQ(runs[1].ExitCode, c.exitCode);
      EXPECT_EQ(runs[1].ExitCode, runs[0].ExitCode);
      EXPECT_EQ(runs[1].Out, runs[0].Out);
      EXPECT_EQ(runs[1].Err, runs[0].Err + "Error: cannot write the recording file \"" + name +
                                 "\" that KVOZEROVU_RECORD names: not a regular file; the run was not recorded\n");
      EXPECT_EQ(verdicts[1], verdicts[0]);
      EXPECT_TRUE(transcripts[1] == transcripts[0]);
    }
  }
}

// Whoever starts the tool names the recording: a link planted under that name is not written
// through (its target stays as it was), and a name holding a control character is refused
// without being repeated, in one line. The run itself goes on unrecorded.
TEST(RecordProcess, ALinkOrAControlCharacterInTheNameIsRefusedAndTheRunGoesOn) {
  TempDir elsewhere;
  elsewhere.WriteFile("only-root", "kept\n");
  for (const bool link : {true, false}) {
    SCOPED_TRACE(link ? "a link" : "a line break");
    SimToolFolder f;
    std::filesystem::create_symlink(elsewhere / "only-root", f.dir / "rec.log");
    const ScopedVariable record("KVOZEROVU_RECORD", link ? "rec.log" : "rec.log\nconfirmation: confirmed");
    const ProcessResult r = f.Run({"0x40", "1", "V"});
    EXPECT_EQ(r.ExitCode, 0);
    EXPECT_EQ(r.Out, kLauncherSettingsEcho + "Check Fw version\nFw version=0003\n");
    EXPECT_EQ(r.Err, link ? "Error: cannot write the recording file \"rec.log\" that KVOZEROVU_RECORD names: a link; "
                            "the run was not recorded\n"
                          : "Error: KVOZEROVU_RECORD is refused: its value holds a control character; the run was "
                            "not recorded\n");
    EXPECT_EQ(elsewhere.ReadFile("only-root"), "kept\n");
    EXPECT_EQ(Listing(f.dir.path()), (std::vector<std::string>{"Fwver.txt", "PDcheck.ini", "dummyByte.ini", "rec.log"}));
  }
}
#endif

// A run whose opening failed is recorded with its failure, and its replay fails the same way.
TEST(RecordThenReplay, AFailedOpeningReplaysAsRecorded) {
  SimToolFolder recorded;
  recorded.dir.WriteFile("i2c-sim.ini", kBusLog + "in-use = 0x40\n[device I2C1 0x40]\n");
  SimToolFolder replayed;
  replayed.dir.WriteFile("i2c-sim.ini", kReplayBench);
  const ScopedVariable record("KVOZEROVU_RECORD", "rec.log");
  const ProcessResult first = recorded.Run({"0x40", "1", "V"});
  EXPECT_EQ(first.ExitCode, 1);
  EXPECT_EQ(first.Err,
            "Error: Slave address 0x40 on bus SIM\\I2C1 is in use. Please ensure that no other applications are using "
            "I2C.\n");
  const std::string recording = recorded.dir.ReadFile("rec.log");
  EXPECT_EQ(WithoutConsoleLines(recording),
            "# run: " PD_TOOL_SIM_EXE " 0x40 1 V | controller: SIM\\I2C1 | address: 0x40 | speed: 400 kHz\n"
            "t=0 FromId  => no device\n");
  EXPECT_EQ(ConsoleTextOf(recording, true), first.Err);
  replayed.dir.WriteFile("rec.log", recording);
  const ProcessResult second = replayed.Run({"0x40", "1", "V"});
  EXPECT_EQ(second.ExitCode, first.ExitCode);
  EXPECT_EQ(second.Out, first.Out);
  EXPECT_EQ(second.Err, first.Err);
  EXPECT_EQ(replayed.dir.ReadFile("bus.log"), "");
  EXPECT_EQ(replayed.dir.ReadFile("rec.log"), recording + recording);
}

// A replay whose run opens another address or speed than the recorded run stops before its first
// transfer, naming both.
TEST(RecordThenReplay, AnotherAddressOrSpeedStopsTheReplayBeforeAnyTransfer) {
  SimToolFolder recorded;
  recorded.dir.WriteFile("i2c-sim.ini", kBusLog + "[device I2C1 0x40]\n");
  {
    const ScopedVariable record("KVOZEROVU_RECORD", "rec.log");
    ASSERT_EQ(recorded.Run({"0x40", "1", "V"}).ExitCode, 0);
  }
  struct Case {
    const char* what;
    std::string device;  // where the bench puts the recording
    std::vector<std::string> args;
    std::string opens;
  };
  const Case cases[] = {
      {"the bench moved to the run's address", "0x41", {"0x41", "1", "V"}, "0x41 at 400 kHz"},
      {"another speed", "0x40", {"0x40", "0", "V"}, "0x40 at 100 kHz"},
      {"an address where nothing answers", "0x40", {"0x41", "0", "V"}, "0x41 at 100 kHz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimToolFolder f;
    f.dir.WriteFile("rec.log", recorded.dir.ReadFile("rec.log"));
    f.dir.WriteFile("i2c-sim.ini", kBusLog + "[device I2C1 " + c.device + "]\nreplay = rec.log\n");
    const ProcessResult r = f.Run(c.args);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Out, kLauncherSettingsEcho + "Check Fw version\n");
    EXPECT_EQ(r.Err, "Error: rec.log, line 1: the recorded run opened slave address 0x40 at 400 kHz, this run opens " +
                         c.opens + "\n");
    EXPECT_EQ(f.dir.ReadFile("bus.log"), "");
  }
}

std::string Image(std::size_t changedAt = 0) {
  const std::vector<std::uint8_t> image = sim::BuiltInImage();
  std::string bytes(image.begin(), image.end());
  if (changedAt) bytes[changedAt] = static_cast<char>(bytes[changedAt] ^ 0x01);
  return bytes;
}

// Every file a run left in its folder, but the bench, its logs and the recording.
std::map<std::string, std::string> ResultFiles(const TempDir& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
    const std::string name = std::filesystem::relative(entry.path(), dir.path()).generic_string();
    if (!entry.is_regular_file() || name == "i2c-sim.ini" || name == "bus.log" || name == "rec.log" || name == "fw.bin") continue;
    files[name] = ReadWhole(entry.path());
  }
  return files;
}

// A run recorded on the virtual controller, then the same command replayed from the recording in
// a fresh folder: the same console text, exit code, result files and transcript.
TEST(RecordThenReplay, TheReplayedRunIsTheRecordedOneByteForByte) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::string faults;   // of the recorded bench's device
    std::string verdict;  // LogResult.txt of an update
  };
  const Case cases[] = {
      {"full update", {"0x40", "1", "fw.bin", "W"}, "", "", "PASS\r\n"},
      {"update, the address not acknowledged mid-verify", {"0x40", "1", "fw.bin", "W"}, "", "fault = nack at 3300\n",
       "FAIL\r\n"},
      {"read-back", {"0x40", "1", "back.bin", "3", "L"}, "", "", ""},
      {"version", {"0x40", "1", "V"}, "", "", ""},
      {"TCPC exit, failing platform call", {"0x40", "1", "E"}, "", "fault = throw at 1\n", ""},
      {"manual command", {"0x40", "1", "W", "2", "4", "ff", "c0"}, "", "fault = partial 4 at 1\n", ""},
      {"shell session",
       {"0x40", "I2C1", "a", "b", "c", "d"},
       "writeread { ff c0 } 4\nwrite { fe 5a a5 }\nread 2\nwriteread { a0 } 6\ninfo\nq\n",
       "fault = nack at 3\n",
       ""},
      // The run line stays one line and reads back.
      {"shell session, arguments with a line break, backslashes, blanks and quotes",
       {"0x40", "I2C1", "two\nlines", "C:\\my fw\\new.bin", "say \"hi\"", "d"},
       "writeread { ff c0 } 4\nq\n",
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimToolFolder recorded;
    recorded.dir.WriteFile("i2c-sim.ini", kBusLog + "[device I2C1 0x40]\n" + c.faults);
    recorded.dir.WriteFile("fw.bin", Image());
    SimToolFolder replayed;
    ProcessResult first, second;
    {
      const ScopedVariable record("KVOZEROVU_RECORD", "rec.log");
      first = recorded.Run(c.args, c.input);
      replayed.dir.WriteFile("rec.log", recorded.dir.ReadFile("rec.log"));
      replayed.dir.WriteFile("i2c-sim.ini", kReplayBench);
      replayed.dir.WriteFile("fw.bin", Image());
      second = replayed.Run(c.args, c.input);
    }
    EXPECT_EQ(second.ExitCode, first.ExitCode);
    EXPECT_EQ(second.Out, first.Out);
    EXPECT_EQ(second.Err, first.Err);
    EXPECT_EQ(ResultFiles(replayed.dir), ResultFiles(recorded.dir));
    const std::string transcript = recorded.dir.ReadFile("bus.log");
    EXPECT_GT(TextLines(transcript).size(), 0u);
    EXPECT_TRUE(replayed.dir.ReadFile("bus.log") == transcript);
    // Recording the replay gives the recording again, run line and time stamps included.
    EXPECT_TRUE(replayed.dir.ReadFile("rec.log") == recorded.dir.ReadFile("rec.log") + recorded.dir.ReadFile("rec.log"));
    if (!c.verdict.empty()) {
      EXPECT_EQ(replayed.dir.ReadFile("LogResult.txt"), c.verdict);
    }
  }
}

// A run that sends something the recording does not have stops there, naming the recording's line,
// what the run sent and what was recorded; nothing after it reaches the bus.
TEST(RecordThenReplay, TheFirstTransferThatDiffersStopsTheRun) {
  const std::vector<std::string> update{"0x40", "1", "fw.bin", "W"};
  auto record = [&](const std::string& image) {
    SimToolFolder f;
    f.dir.WriteFile("i2c-sim.ini", kBusLog + "[device I2C1 0x40]\n");
    f.dir.WriteFile("fw.bin", image);
    const ScopedVariable variable("KVOZEROVU_RECORD", "rec.log");
    EXPECT_EQ(f.Run(update).ExitCode, 0);
    // Line numbers below count transfers: the recording as a build without console lines wrote it.
    return WithoutConsoleLines(f.dir.ReadFile("rec.log"));
  };
  const std::string recording = record(Image());
  const std::vector<std::string> lines = TextLines(recording);

  // One byte of the image's body differs: the recording of that image parts from this one where
  // its first data chunk goes out.
  const std::vector<std::string> other = TextLines(record(Image(0x1234)));
  std::size_t parted = 0;
  while (parted < lines.size() && parted < other.size() && lines[parted] == other[parted]) ++parted;
  ASSERT_LT(parted, lines.size());
  ASSERT_NE(RequestOf(lines[parted]), RequestOf(other[parted]));

  // One byte of the recording edited: the second data chunk of the first page, its tenth byte.
  std::vector<std::string> edited = lines;
  std::size_t chunk = 0;
  for (int seen = 0; chunk < edited.size(); ++chunk) {
    if (edited[chunk].find(" W FF F7 ") != std::string::npos && ++seen == 2) break;
  }
  ASSERT_LT(chunk, edited.size());
  const std::size_t tenth = edited[chunk].find(" W FF F7 ") + 9 + 7 * 3;
  edited[chunk][tenth] = edited[chunk][tenth] == '0' ? '1' : '0';
  std::string editedText;
  for (const std::string& l : edited) editedText += l + "\n";
  // Cut short: the last three transfers missing.
  std::string cut;
  for (std::size_t i = 0; i + 3 < lines.size(); ++i) cut += lines[i] + "\n";

  struct Case {
    const char* what;
    std::string recording;
    std::string image;
    std::size_t line;  // from 0
    std::string message;
  };
  const Case cases[] = {
      {"another image", recording, Image(0x1234), parted,
       "the run sent " + RequestOf(other[parted]) + ", the recording has " + RequestOf(lines[parted])},
      {"a byte of the recording edited", editedText, Image(), chunk,
       "the run sent " + RequestOf(lines[chunk]) + ", the recording has " + RequestOf(edited[chunk])},
      {"the recording cut short", cut, Image(), lines.size() - 3,
       "the recorded run has ended, and the run sent one more transfer: " + RequestOf(lines[lines.size() - 3])},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimToolFolder f;
    f.dir.WriteFile("rec.log", c.recording);
    f.dir.WriteFile("i2c-sim.ini", kReplayBench);
    f.dir.WriteFile("fw.bin", c.image);
    const ProcessResult r = f.Run(update);
    EXPECT_EQ(r.ExitCode, 1);
    EXPECT_EQ(r.Err, "Start Flash\nError: rec.log, line " + std::to_string(c.line + 1) + ": " + c.message + "\n");
    EXPECT_EQ(f.dir.ReadFile("LogResult.txt"), "FAIL\r\n");
    // The transcript holds every transfer before that line, as recorded.
    const std::vector<std::string> answered = TextLines(f.dir.ReadFile("bus.log"));
    ASSERT_EQ(answered.size(), c.line - 1);
    for (std::size_t i = 0; i < answered.size(); ++i) ASSERT_EQ(answered[i], lines[i + 1]) << i;
  }
}

}  // namespace
}  // namespace pd::test
