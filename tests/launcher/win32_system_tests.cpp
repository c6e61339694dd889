// The launcher's Windows layer on a real folder: payloads from the resources of this test
// executable (stored under language 1028 like the launchers'), the stand-in as the flash tool.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/run.h"
#include "tests/support/temp_dir.h"

namespace pd::launcher {
namespace {

using pd::test::ReadWhole;
using pd::test::TempDir;
namespace fs = std::filesystem;

std::span<const unsigned char> Bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

std::string Text(std::span<const unsigned char> bytes) { return std::string(bytes.begin(), bytes.end()); }

const std::string kStandIn = ReadWhole(PD_LAUNCHER_STAND_IN);

// The Windows layer works in the current directory: each test moves into its own folder.
class InFolder {
 public:
  explicit InFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
  ~InFolder() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

TEST(Win32LauncherSystem, FindsPayloadsByTypeAndNameIgnoringCase) {
  auto system = MakeSystem();
  auto dummy = system->FindPayload("INIfile1", "inifile");
  auto pdcheck = system->FindPayload("INIfile2", "inifile");
  ASSERT_TRUE(dummy);
  ASSERT_TRUE(pdcheck);
  EXPECT_EQ(Text(*dummy), "1");
  EXPECT_EQ(Text(*pdcheck), "0\r\n0\r\n0");
  EXPECT_FALSE(system->FindPayload("INIfile3", "inifile"));
  EXPECT_FALSE(system->FindPayload("inifile", "INIfile1"));
}

TEST(Win32LauncherSystem, WritesNewFilesWithExactBytesReplacingWhatHadTheName) {
  TempDir dir;
  dir.WriteFile("PDcheck.ini", "old settings, longer than the new ones");
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason;
  ASSERT_TRUE(system->WritePayload("PDcheck.ini", Bytes("0\r\n0\r\n0"), false, reason)) << reason;
  ASSERT_TRUE(system->WritePayload("dummyByte.ini", Bytes("1"), false, reason)) << reason;
  EXPECT_EQ(dir.ReadFile("PDcheck.ini"), "0\r\n0\r\n0");
  EXPECT_EQ(dir.ReadFile("dummyByte.ini"), "1");
}

TEST(Win32LauncherSystem, WriteFailureGivesTheSystemsReasonAndLeavesTheNameAlone) {
  TempDir dir;
  fs::create_directory(dir / "ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin");
  dir.WriteFile("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin/inside", "x");
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason;
  EXPECT_FALSE(system->WritePayload("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", Bytes("image"), false, reason));
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason.back(), '\n');
  EXPECT_EQ(dir.ReadFile("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin/inside"), "x");
}

// The reason is the system's text as the console takes it, UTF-8, in the user's language; the
// ANSI call gave bytes of the ANSI code page ("Acc\xE8s refus\xE9" in code page 1252), garbled on
// the console. Asserted where the user's language is French (launcher_tests_french: Wine takes it
// from LC_ALL).
TEST(Win32LauncherSystem, ReasonIsTheSystemsTextInUtf8) {
  if (PRIMARYLANGID(GetUserDefaultUILanguage()) != LANG_FRENCH) GTEST_SKIP() << "the user's language is not French";
  TempDir dir;
  fs::create_directory(dir / "dummyByte.ini");
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason;
  EXPECT_FALSE(system->WritePayload("dummyByte.ini", Bytes("1"), false, reason));
  EXPECT_EQ(reason, "Acc\xC3\xA8s refus\xC3\xA9");
}

TEST(Win32LauncherSystem, StartsTheWrittenProgramInTheFolderWithTheCommandLineWords) {
  TempDir dir;
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason;
  ASSERT_TRUE(system->WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;
  ASSERT_EQ(system->StartAndWait("KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W", reason),
            LauncherSystem::Start::Ran)
      << reason;
  EXPECT_EQ(dir.ReadFile("stand-in.log"),
            "arg KVOZEROvu.exe\narg 0x40\narg 1\narg ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin\narg W\ncwd " +
                fs::current_path().string() + "\n");
}

TEST(Win32LauncherSystem, WrittenProgramCannotBeChangedBeforeItStarts) {
  TempDir dir;
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason;
  ASSERT_TRUE(system->WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;

  // Another program tries to write over the file, to delete it and to put its own in its place.
  EXPECT_EQ(CreateFileA("KVOZEROvu.exe", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_FALSE(DeleteFileA("KVOZEROvu.exe"));
  dir.WriteFile("impostor.exe", "not the tool");
  EXPECT_FALSE(MoveFileExA("impostor.exe", "KVOZEROvu.exe", MOVEFILE_REPLACE_EXISTING));

  ASSERT_EQ(system->StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Ran) << reason;
  EXPECT_EQ(dir.ReadFile("stand-in.log").substr(0, 18), "arg KVOZEROvu.exe\n");
  EXPECT_TRUE(dir.ReadFile("KVOZEROvu.exe") == kStandIn);
  // Once the program has ended the file is free again.
  EXPECT_TRUE(DeleteFileA("KVOZEROvu.exe"));
}

// A program written but not opened again to be held (another program holds it without sharing
// it for reading) is not left behind: the run removes every file it made.
TEST(Win32LauncherSystem, ProgramThatCannotBeHeldAfterWritingIsRemoved) {
  TempDir dir;
  InFolder in(dir.path());
  auto system = MakeSystem();
  HANDLE other = INVALID_HANDLE_VALUE;
  system->OnProgramWritten([&](std::string_view name) {
    other = CreateFileW(WidenUtf8(name).c_str(), GENERIC_READ, FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  });
  std::string reason;
  EXPECT_FALSE(system->WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason));
  EXPECT_FALSE(reason.empty());
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  CloseHandle(other);
  EXPECT_FALSE(fs::exists(dir / "KVOZEROvu.exe"));
}

// ---- The PC beyond the folder: run lock, quiet runs, record, log folder ----

TEST(Win32LauncherSystem, OneRunAtATimeHoldsTheLockUntilItEnds) {
  std::string reason;
  {
    auto first = MakeSystem();
    ASSERT_EQ(first->LockRun(reason), LauncherSystem::RunLock::Held) << reason;
    EXPECT_EQ(MakeSystem()->LockRun(reason), LauncherSystem::RunLock::Busy);
  }
  EXPECT_EQ(MakeSystem()->LockRun(reason), LauncherSystem::RunLock::Held);
}

TEST(Win32LauncherSystem, QuietRunCollectsWhatTheProgramPrintsAndItsExitCode) {
  TempDir dir;
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason, output;
  int exitCode = -1;
  EXPECT_EQ(system->RunQuietly("KVOZEROvu.exe x", output, exitCode, reason), LauncherSystem::Start::Failed);
  EXPECT_EQ(reason, "no program has been written");
  ASSERT_TRUE(system->WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;
  ASSERT_EQ(system->RunQuietly("KVOZEROvu.exe 0x40 1 x.bin F", output, exitCode, reason), LauncherSystem::Start::Ran)
      << reason;
  EXPECT_EQ(output, "Image version=0.04\nRunning version=0.04\nFw 0.04 is running\n");
  EXPECT_EQ(exitCode, 0);
  ASSERT_EQ(system->StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Ran) << reason;
  EXPECT_EQ(system->LastExitCode(), 3);
  ASSERT_EQ(system->RunQuietly("KVOZEROvu.exe 0x40 1 x.bin W", output, exitCode, reason), LauncherSystem::Start::Ran);
  EXPECT_EQ(output, "stand-in ran\n");
  EXPECT_EQ(exitCode, 3);

  // Changed after its start: not started again.
  system->Remove("KVOZEROvu.exe");
  dir.WriteFile("KVOZEROvu.exe", "another program");
  EXPECT_EQ(system->RunQuietly("KVOZEROvu.exe 0x40 1 x.bin F", output, exitCode, reason), LauncherSystem::Start::Failed);
  EXPECT_EQ(reason, "another program changed the file after it was written");
}

TEST(Win32LauncherSystem, RecordGoesToTheRegistryWhereDetectionRulesReadIt) {
  auto system = MakeSystem();
  std::string reason;
  ASSERT_TRUE(system->WriteRecord({"0.04", "2026-12-16T10:00:00Z", "1.0.0"}, reason)) << reason;
  EXPECT_EQ(system->RecordPlace(), "HKLM\\SOFTWARE\\" PD_COMPANY_NAME "\\" PD_PRODUCT_NAME);
  HKEY key = nullptr;
  const std::wstring path = L"SOFTWARE\\" + WidenUtf8(PD_COMPANY_NAME) + L"\\" + WidenUtf8(PD_PRODUCT_NAME);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
  for (const auto& [name, expected] : {std::pair{L"FirmwareVersion", L"0.04"}, std::pair{L"UpdatedAt", L"2026-12-16T10:00:00Z"},
                                       std::pair{L"PackageVersion", L"1.0.0"}}) {
    wchar_t value[64] = {};
    DWORD type = 0, size = sizeof value;
    EXPECT_EQ(RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size), ERROR_SUCCESS);
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    EXPECT_EQ(std::wstring(value), std::wstring(expected));
  }
  RegCloseKey(key);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());

  const auto folder = system->LogFolder(reason);
  ASSERT_TRUE(folder) << reason;
  EXPECT_TRUE(fs::is_directory(*folder));
  EXPECT_EQ(folder->filename(), fs::path(L"Logs"));
  EXPECT_EQ(folder->parent_path().filename(), fs::path(WidenUtf8(PD_PRODUCT_NAME)));
}

TEST(Win32LauncherSystem, ProgramThatCannotStartGivesTheSystemsReason) {
  TempDir dir;
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason;
  EXPECT_EQ(system->StartAndWait("KVOZEROvu.exe W", reason), LauncherSystem::Start::Failed);
  EXPECT_EQ(reason, "no program has been written");

  reason.clear();
  ASSERT_TRUE(system->WritePayload("KVOZEROvu.exe", Bytes("not a program\r\n"), true, reason)) << reason;
  EXPECT_EQ(system->StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Failed);
  EXPECT_FALSE(reason.empty());
  EXPECT_NE(reason, "no program has been written");
}

// A stop request in the start window: the program was made suspended, so it is ended before it
// has run a single step of its own, and the request is left for the launcher to honour. The
// request comes as the system delivers a console control event: on a thread of its own, started
// at the console's control routine.
TEST(Win32LauncherSystem, StopRequestInTheStartWindowEndsTheProgramBeforeItRuns) {
  auto* routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) GTEST_SKIP() << "no CtrlRoutine to deliver a control event with";
  TempDir dir;
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason;
  ASSERT_TRUE(system->WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason)) << reason;
  long program = 0;
  system->OnStartWindow([&](long processId) {
    program = processId;
    HANDLE delivery = CreateThread(nullptr, 0, routine, reinterpret_cast<void*>(CTRL_BREAK_EVENT), 0, nullptr);
    WaitForSingleObject(delivery, INFINITE);
    CloseHandle(delivery);
  });
  {
    InterruptionGuard hold;
    EXPECT_EQ(system->StartAndWait("KVOZEROvu.exe 0x40 1 x.bin W", reason), LauncherSystem::Start::Cancelled)
        << reason;
  }
  EXPECT_NE(program, 0);
  EXPECT_EQ(TakeHeldInterruption(), CTRL_BREAK_EVENT + 1);
  EXPECT_FALSE(dir.Exists("stand-in.log")) << "the program ran";
  EXPECT_TRUE(DeleteFileW(L"KVOZEROvu.exe"));  // nothing holds it any more
}

TEST(Win32LauncherSystem, ReadsOnlyFilesAndRemovesWhatIsThere) {
  TempDir dir;
  dir.WriteFile("LogResult.txt", "FAIL\r\n");
  fs::create_directory(dir / "folder");
  InFolder in(dir.path());
  auto system = MakeSystem();

  EXPECT_EQ(system->ReadSmallFile("LogResult.txt"), "FAIL\r\n");
  EXPECT_EQ(system->ReadSmallFile("missing.txt"), std::nullopt);
  EXPECT_EQ(system->ReadSmallFile("folder"), std::nullopt);

  system->Remove("LogResult.txt");
  system->Remove("missing.txt");
  system->Remove("folder");
  EXPECT_FALSE(dir.Exists("LogResult.txt"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
}

}  // namespace
}  // namespace pd::launcher
