// What the package is made of: the payloads the launcher carries, the command line it runs the
// flash tool with, and the files it deletes afterwards. Both platforms use these tables as they
// stand here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "flashtool/run/tool_contract.h"

namespace pd::launcher {

// One payload: found among the launcher's own data by type and name (compared without regard to
// case; the build stores both in capitals) and written to a file of the current directory.
struct Payload {
  std::string_view ResourceType;
  std::string_view ResourceName;
  std::string_view FileName;
};

// In the order they are written. The flash tool is linked so that it needs no run-time library
// beside it, so none is carried.
inline constexpr std::array<Payload, 4> kPayloads{{
    {"INIfile1", "inifile", "dummyByte.ini"},
    {"INIfile2", "inifile", "PDcheck.ini"},
    {"BINARYfile1", "BINARYfile", "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin"},
    {"EXEfile1", "EXEfile", "KVOZEROvu.exe"},
}};

// The flash tool's full update: slave address 0x40, fast bus, the carried image, operation W.
// The first word names the program file, the fourth the image file, both payloads above.
inline constexpr std::string_view kChildCommandLine = contract::kUpdateCommandLine;

// The flash tool's confirmation that the controller runs the carried image's firmware (its
// version read on the running firmware and held against the image's). The launcher runs it
// before the update too, for the version the controller ran until then.
inline constexpr std::string_view kConfirmCommandLine = contract::kConfirmCommandLine;

// The flash tool's look at the firmware the controller runs now, before the update: as the
// confirmation, but it asks once whether the firmware runs instead of waiting for it to start.
inline constexpr std::string_view kQueryCommandLine = contract::kQueryCommandLine;

// The flash tool's explanation of a recording (followed by the recording's name): its first line
// is the verdict ("verdict: FAIL - ..."), then the steps, where the run went wrong and what to do.
// After the recording may follow what the confirmation found (contract::FindingWord).
inline constexpr std::string_view kExplainCommandLine = contract::kExplainCommandLine;
inline constexpr std::string_view kExplainVerdictLine = contract::kExplainVerdictLine;

// What the confirmation and the query print, line by line (the values follow the texts).
inline constexpr std::string_view kImageVersionLine = contract::kImageVersionLine;
inline constexpr std::string_view kRunningVersionLine = contract::kRunningVersionLine;
inline constexpr std::string_view kNotStartedLine = contract::kNotStartedLine;
inline constexpr std::string_view kNotRunningLine = contract::kNotRunningLine;

// The carried image's version: its signature field's two version bytes at this offset, written
// as the tool writes them (00 04 -> "0.04").
inline constexpr std::size_t kImageVersionOffset = contract::kImageVersionOffset;
inline constexpr std::size_t kImageRow = 2;

// The exit code of a run that found another run of the package at work on the PC: the one the
// deployment engines retry (Windows Installer's "another installation is in progress"; on POSIX
// EX_TEMPFAIL).
#ifdef _WIN32
inline constexpr int kExitAnotherRun = 1618;
#else
inline constexpr int kExitAnotherRun = 75;
#endif

// The exit code of a run on a PC the release is not for (its model is not among the release's):
// nothing was written or sent. Windows Installer's "this installation package is not supported on
// this platform"; on POSIX 2, as fwupd's "nothing to do".
#ifdef _WIN32
inline constexpr int kExitNotForThisPc = 1633;
#else
inline constexpr int kExitNotForThisPc = 2;
#endif

// The exit code of a run refused for a condition that passes (the PC on its battery, the
// controller's address in use by another program or its bus busy): the controller is unchanged
// and a later run may well pass. Windows' ERROR_RETRY; on POSIX 3.
#ifdef _WIN32
inline constexpr int kExitTryLater = 1237;
#else
inline constexpr int kExitTryLater = 3;
#endif

// The environment variable that makes the flash tool record its transfers.
inline constexpr std::string_view kRecordVariable = contract::kRecordVariable;

// The PC's log of the package's runs, in the log folder: bounded to kLogLimit bytes, then moved
// to kOlderLogFileName (replacing it) and begun anew. Beside it the recordings of the last
// kRecordingsKept updates.
inline constexpr std::string_view kLogFileName = "pd-update.log";
inline constexpr std::string_view kOlderLogFileName = "pd-update.log.1";
inline constexpr std::uintmax_t kLogLimit = 1u << 20;
inline constexpr std::size_t kRecordingsKept = 10;

// The flash tool's verdict file ("PASS" or "FAIL" and a line end). The launcher never writes it.
inline constexpr std::string_view kResultFile = contract::kVerdictFile;

// Deleted in this order at the end of a run: every payload under the name it was written as,
// then the verdict file.
inline constexpr std::array<std::string_view, kPayloads.size() + 1> kCleanUpList = [] {
  std::array<std::string_view, kPayloads.size() + 1> list{};
  for (std::size_t i = 0; i < kPayloads.size(); ++i) list[i] = kPayloads[i].FileName;
  list[kPayloads.size()] = kResultFile;
  return list;
}();

// The words of a command line of blank-separated words (no quoting), as a constant.
constexpr std::string_view CommandLineWord(std::string_view line, std::size_t index) {
  for (;;) {
    const std::size_t end = line.find(' ');
    if (index == 0) return line.substr(0, end);
    if (end == std::string_view::npos) return {};
    line.remove_prefix(end + 1);
    --index;
  }
}

// The payload row of the program the command line starts.
inline constexpr std::size_t kProgramRow = 3;
static_assert(CommandLineWord(kChildCommandLine, 0) == kPayloads[kProgramRow].FileName);
static_assert(CommandLineWord(kChildCommandLine, 3) == kPayloads[kImageRow].FileName);
static_assert(CommandLineWord(kQueryCommandLine, 0) == kPayloads[kProgramRow].FileName);
static_assert(CommandLineWord(kQueryCommandLine, 3) == kPayloads[kImageRow].FileName);
static_assert(CommandLineWord(kConfirmCommandLine, 0) == kPayloads[kProgramRow].FileName);
static_assert(CommandLineWord(kConfirmCommandLine, 3) == kPayloads[kImageRow].FileName);

}  // namespace pd::launcher
