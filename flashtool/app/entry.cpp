/*
 * Turns the command line into one operation on an I2C device and returns the process's exit code.
 * ToolMain answers -explain first, from a recording and without settings or bus. Otherwise it
 * loads the settings into a RunContext and passes that to Dispatch, which picks the form of the
 * command by the number of arguments and then by a letter. Dispatch opens the device only once the
 * form is accepted, and the device closes when its branch returns. Exceptions derived from the
 * types caught in ToolMain, thrown while loading settings or dispatching, become one error line
 * and exit code 1.
 */
#include "flashtool/app/entry.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <memory>

#include "flashtool/app/power_guard.h"
#include "flashtool/app/settings.h"
#include "flashtool/controller/explain.h"
#include "flashtool/controller/operations.h"
#include "flashtool/i2c/connection.h"
#include "flashtool/i2c/shell.h"

namespace pd {
namespace {

// Holds four %s, each filled with the program name by PrintUsage. Adding or removing one here
// means changing the argument list there too.
constexpr const char* kUsage =
    "BusProbe: Command line I2C testing utility\n"
    "Usage: %s [-list] SlaveAddress [FriendlyName]\n"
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
    "    %s -list\n"
    "\n"
    "  Open connection on the first enumerated controller to slave address 0x57:\n"
    "    %s 0x57\n"
    "\n"
    "  Open connection on I2C1 to slave address 0x57:\n"
    "    %s 0x57 I2C1\n";

// The manual command's buffers: 16 bytes to send, an 8-bit read count.
constexpr std::int32_t kMaxSendCount = 16;
constexpr std::int32_t kMaxReadCount = 255;

// Both texts must end together for a match, so "-l" does not match "-list" and each accepted
// spelling needs its own call.
bool EqualsIgnoreCase(const std::string& a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i] != '\0'; ++i) {
    // The casts matter where char is signed: tolower is undefined for negative values other than
    // EOF.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// Standard unsigned conversion with its results kept to 32 bits the way a 32-bit `unsigned
// long` gives them: a value beyond the range reads as 0xFFFFFFFF, a negative one wraps.
std::uint32_t ToUnsigned32(const char* text, int base, const char** end) {
  // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would make
  // a good number read as 0xFFFFFFFF.
  errno = 0;
  char* stop = nullptr;
  unsigned long long value = std::strtoull(text, &stop, base);
  *end = stop;
  // strtoull skips leading white space itself. The same skip is needed here to find the sign it
  // saw.
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  const bool negative = *p == '-';
  // strtoull returns a negative number wrapped to 64 bits, so the size is recovered before the
  // range test. For "-2" the value is 2^64 - 2, the magnitude 2 and the result 0xFFFFFFFE. Without
  // this step each small negative number would count as too large.
  unsigned long long magnitude = negative ? 0ULL - value : value;
  // ERANGE needs its own test: a hugely negative text also gives the 64-bit maximum, whose
  // magnitude would come out as 1 and pass.
  if (errno == ERANGE || magnitude > 0xFFFFFFFFULL) return 0xFFFFFFFFu;
  return static_cast<std::uint32_t>(value);
}

// Standard signed decimal conversion, limited to the 32-bit range.
std::int32_t ToSigned32(const std::string& text) {
  // No end pointer is taken: "4x" reads as 4 and text without a leading number as 0. On overflow
  // strtoll returns its own 64-bit limit, which the two tests below bring down to the 32-bit one.
  long long value = std::strtoll(text.c_str(), nullptr, 10);
  if (value > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

void PrintUsage(Console& console, const std::string& program) {
  const char* p = program.c_str();
  console.Out(kUsage, p, p, p, p);
}

// Converts arguments 4 onwards of the manual command. Reports a refusal and returns false.
bool ConvertManualCommand(const std::vector<std::string>& args, Console& console, ManualCommand& command) {
  // The counts are checked before the bytes are looked at. For "0x40 1 W 2 4 FF FF" the send count
  // is 2, the read count 4, and the bytes start at args[6].
  command.SendCount = ToSigned32(args[4]);
  command.ReadCount = ToSigned32(args[5]);
  if (command.SendCount < 0 || command.SendCount > kMaxSendCount) {
    console.Err("Error: Send count %d is out of range [0, %d]\n", command.SendCount, kMaxSendCount);
    return false;
  }
  if (command.ReadCount < 0 || command.ReadCount > kMaxReadCount) {
    console.Err("Error: Read count %d is out of range [0, %d]\n", command.ReadCount, kMaxReadCount);
    return false;
  }
  // Dispatch calls this with at least six arguments after the program name, so the size is 7 or
  // more and the unsigned subtraction cannot wrap.
  const std::size_t given = args.size() - 6;
  // The cast is sound only because a negative send count was refused above. Surplus bytes are
  // accepted and ignored.
  if (given < static_cast<std::size_t>(command.SendCount)) {
    console.Err("Error: Missing command line parameters: send count %d needs %d bytes to send, %zu given\n",
                command.SendCount, command.SendCount, given);
    return false;
  }
  for (std::int32_t i = 0; i < command.SendCount; ++i) {
    const char* end;
    // Bytes are hexadecimal with or without 0x, and the low eight bits are kept: "1A2" is sent as
    // 0xA2.
    command.SendBytes.push_back(static_cast<std::uint8_t>(ToUnsigned32(args[6 + i].c_str(), 16, &end) & 0xFF));
  }
  return true;
}

// Needs args[0], the program name, which ToolMain supplies when it is absent. Of the arguments
// after it, three mean a single letter, four an image with W, F or Q, five the L command, and six
// or more a manual command or the shell.
int Dispatch(const std::vector<std::string>& args, const Environment& env, RunContext& run) {
  Console& console = env.console;
  const std::size_t n = args.size() - 1;
  const std::string& program = args[0];

  if (n == 0) {
    console.Err("Missing required command line parameter SlaveAddress\n\n");
    PrintUsage(console, program);
    return 1;
  }
  const std::string& first = args[1];
  if (EqualsIgnoreCase(first, "-h") || EqualsIgnoreCase(first, "/h") || EqualsIgnoreCase(first, "-?") ||
      EqualsIgnoreCase(first, "/?")) {
    PrintUsage(console, program);
    return 0;
  }
  if (EqualsIgnoreCase(first, "-l") || EqualsIgnoreCase(first, "-list")) {
    ListControllers(env.i2c, console);
    return 0;
  }

  const char* end;
  // Base 0 lets the prefix choose the notation: "0x40" is 64, "64" is the same address, and "010"
  // is octal 8. A leftover character, as in "0x4G", is refused below.
  const std::uint32_t slaveAddress = ToUnsigned32(first.c_str(), 0, &end);
  if (*end != '\0') {
    console.Err("Expecting integer: %s\n", first.c_str());
    console.Err("Type '%s -h' for usage\n", program.c_str());
    return 1;
  }
  if (n < 3) {
    console.Err("Error: Missing command line parameters: an operation must follow the slave address and the bus speed\n");
    return 1;
  }
  const std::string& friendlyName = args[2];
  // The second argument has two uses: exactly "1" selects fast mode, any other text does not, and
  // the shell branch at the end takes it as the controller's name.
  const bool fastMode = friendlyName == "1";

  if (n == 3) {
    const std::string& letter = args[3];
    const char* header = nullptr;
    // False when the operation could not give what it is for (a version that could not be read).
    bool (*work)(I2cDevice&, RunContext&) = nullptr;
    // The letter only fills in header, work and this flag, so an unknown letter returns before a
    // device is opened. An operation that erases must set the flag to get the power check and the
    // hold on sleep.
    bool erases = false;
    if (EqualsIgnoreCase(letter, "V")) {
      header = "Check Fw version\n";
      work = CheckFirmwareVersion;
    } else if (EqualsIgnoreCase(letter, "R")) {
      header = "Run Test!!\n";
      // The comma drops what the operation returns and reports true, so this letter exits with 0
      // unless something throws. A lambda without captures converts to the plain function pointer.
      work = [](I2cDevice& d, RunContext& r) { return RunTest(d, r), true; };
    } else if (EqualsIgnoreCase(letter, "E")) {
      header = "Exit TCPC Mode!!\n";
      work = [](I2cDevice& d, RunContext& r) { return ExitTcpcModeWithStatus(d, r), true; };
    } else if (EqualsIgnoreCase(letter, "C")) {
      header = "Erase Flash!!\n";
      work = [](I2cDevice& d, RunContext& r) { return EraseFlash(d, r), true; };
      erases = true;
    } else {
      console.Out("Command Set Fail,EXIT!\n");
      return 1;
    }
    console.Out("%s", header);
    std::unique_ptr<I2cDevice> device = OpenDevice(env.i2c, slaveAddress, fastMode);
    if (erases) {
      CheckPowerBeforeErase(env);
      bool done = false;
      // The result comes out through the captured variable. It starts as false, so the exit code
      // is 0 only if the work ran and returned true.
      HoldSleepOffWhile(env, [&] { done = work(*device, run); });
      return done ? 0 : 1;
    }
    return work(*device, run) ? 0 : 1;
  }

  if (n == 4) {
    const bool confirm = EqualsIgnoreCase(args[4], "F");
    if (confirm || EqualsIgnoreCase(args[4], "Q")) {
      console.Out(confirm ? "Confirm running Fw\n" : "Query running Fw\n");
      std::unique_ptr<I2cDevice> device = OpenDevice(env.i2c, slaveAddress, fastMode);
      if (!ReadFirmwareImage(run.folder, args[3], run.firmware, console)) {
        console.Err("read bin to buf fail\n\n");
        return 1;
      }
      // Both commands compare against the image just read, and their result decides the exit code.
      // Neither goes through the power check or the hold on sleep.
      return (confirm ? ConfirmFirmwareRunning(*device, run) : QueryFirmwareRunning(*device, run)) ? 0 : 1;
    }
    if (!EqualsIgnoreCase(args[4], "W")) {
      console.Err("CMD fail\n\n");
      return 0;
    }
    // The connection first: a missing controller is reported before a missing file.
    std::unique_ptr<I2cDevice> device = OpenDevice(env.i2c, slaveAddress, fastMode);
    if (!ReadFirmwareImage(run.folder, args[3], run.firmware, console)) {
      console.Err("read bin to buf fail\n\n");
      return 1;
    }
    CheckPowerBeforeErase(env);
    // The callback passes no result out, so the exit code below does not carry the update's
    // verdict.
    HoldSleepOffWhile(env, [&] { UpdateFlash(*device, run); });
    return 0;
  }

  if (n == 5) {
    if (!EqualsIgnoreCase(args[5], "L")) return 0;
    std::unique_ptr<I2cDevice> device = OpenDevice(env.i2c, slaveAddress, fastMode);
    LoadFlash(*device, run, args[3], args[4]);
    return 0;
  }

  // Six or more arguments from here on. Anything but W as the third leads to the shell.
  if (EqualsIgnoreCase(args[3], "W")) {
    ManualCommand command;
    if (!ConvertManualCommand(args, console, command)) return 1;
    console.Out("Manual CMD!!\n");
    std::unique_ptr<I2cDevice> device = OpenDevice(env.i2c, slaveAddress, fastMode);
    RunManualCommand(*device, run, command);
    return 0;
  }

  // The shell finds its controller by name, and the fast mode flag plays no part.
  std::unique_ptr<I2cDevice> device = OpenDeviceByName(env.i2c, slaveAddress, friendlyName);
  console.Out("  Type 'help' for a list of commands\n");
  RunShell(*device, console);
  return 0;
}

}  // namespace

bool IsExplainCommand(const std::vector<std::string>& args) {
  return args.size() >= 2 && EqualsIgnoreCase(args[1], "-explain");
}

int ExplainCommand(const std::vector<std::string>& args, Console& console, const WorkingFolder& folder) {
  // Returned whenever no explanation can be given, before or after the file is read. Otherwise the
  // code comes from the explanation itself.
  constexpr int kNoRecording = 2;
  if (args.size() != 3 && args.size() != 4) {
    console.Err("Error: -explain takes the one recording file to explain: %s -explain <recording>\n", args[0].c_str());
    return kNoRecording;
  }
  // The launcher's confirmation after the update, when it made one.
  std::optional<contract::ConfirmationFinding> finding;
  // The finding is checked before the file is touched, so a misspelt one is reported even if the
  // recording is missing too.
  if (args.size() == 4) {
    finding = contract::ParseFinding(args[3]);
    if (!finding) {
      console.Err("Error: -explain takes after the recording what the confirmation found (%s, %s, %s or %s<version>), "
                  "not \"%s\"\n",
                  std::string(contract::kFindingConfirmed).c_str(), std::string(contract::kFindingNotStarted).c_str(),
                  std::string(contract::kFindingUnreadable).c_str(), std::string(contract::kFindingVersion).c_str(),
                  args[3].c_str());
      return kNoRecording;
    }
  }
  const std::string& name = args[2];
  std::optional<WholeFile> whole = folder.ReadWhole(name, kMaxRecordingSize);
  if (!whole) {
    // Existence is asked first, so that a missing file is not reported as one of the wrong kind.
    const char* why = !folder.Exists(name) ? "there is no such file"
                      : !folder.RegularFileSize(name) ? kNotRegularFile
                                                      : "it cannot be read";
    console.Err("Error: cannot read the recording \"%s\": %s\n", name.c_str(), why);
    return kNoRecording;
  }
  // Tested before the byte count below, so an oversized file is reported as too large and not as
  // cut short.
  if (whole->size > kMaxRecordingSize) {
    console.Err("Error: the recording \"%s\" (%llu bytes) is larger than %zu MB, more than any run records\n", name.c_str(),
                static_cast<unsigned long long>(whole->size), kMaxRecordingSize >> 20);
    return kNoRecording;
  }
  if (whole->bytes.size() != whole->size) {
    console.Err("Error: the recording \"%s\" gave fewer bytes than its size\n", name.c_str());
    return kNoRecording;
  }
  Recording recording;
  try {
    // The bytes are moved out, so whole->bytes must not be used after this call.
    recording = ParseRecording(std::move(whole->bytes), name);
  } catch (const RecordingError& e) {
    console.Err("Error: %s is no recording: %s\n", name.c_str(), e.what());
    return kNoRecording;
  }
  // Text can parse and still hold nothing to explain. A run line alone or a single step is enough
  // to go on.
  if (!recording.Run && recording.Steps.empty()) {
    console.Err("Error: %s is no recording: it holds no run line and no transfer\n", name.c_str());
    return kNoRecording;
  }
  const Explanation explanation = ExplainRecording(recording, finding);
  console.Write(Stream::Out, explanation.Text);
  return explanation.ExitCode();
}

int ToolMain(const std::vector<std::string>& args, const Environment& env) {
  // Reads neither settings nor bus: its first line is its verdict.
  if (IsExplainCommand(args)) return ExplainCommand(args, env.console, env.folder);
  RunContext run(env);
  try {
    run.settings = LoadSettings(env.folder, env.console);
    // Works on a copy because Dispatch reads args[0] and subtracts 1 from the size, which would
    // wrap for an empty list.
    std::vector<std::string> all = args;
    if (all.empty()) all.push_back("KVOZEROvu");
    return Dispatch(all, env, run);
  } catch (const wexception& e) {
    // Handlers are tried in order, so the general std::exception must stay last. By now unwinding
    // has destroyed Dispatch's locals, including an open device.
    env.console.Err("Error: %s\n", e.message().c_str());
  } catch (const PlatformException& e) {
    env.console.Err("Error: %s\n", e.what());
  } catch (const std::exception& e) {
    env.console.Err("Error: %s\n", e.what());
  }
  return 1;
}

}  // namespace pd
