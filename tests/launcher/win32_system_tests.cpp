// The launcher's Windows layer on a real folder: payloads from the resources of this test
// executable (stored under language 1028 like the launchers'), the stand-in as the flash tool.
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h:
#include <sddl.h>
#include <winioctl.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <iterator>
#include <cstdint>
#include <set>
#include <algorithm>
#include <string>
#include <utility>

#include "flashtool/os/console.h"
#include "flashtool/os/interruption.h"
#include "launcher/run.h"
#include "launcher/win32/system.h"
#include "tests/support/scoped_variable.h"
#include "tests/support/temp_dir.h"

namespace pd::launcher {
namespace {

using pd::test::Listing;
using pd::test::ReadWhole;
using pd::test::ScopedVariable;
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
  // Held after its run too, until the work ends.
  EXPECT_FALSE(DeleteFileA("KVOZEROvu.exe"));
  system->EndWork();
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

// ---- Every payload held from its writing to the end of the work ----

// Between its writing and the end of the work no other program can write, replace, rename or
// delete a payload (a swapped image would be flashed and confirmed under its own version); the
// started programs read them, and the held program starts. Remove lets go of the file it deletes
// (under any case of its name, as the clean-up list spells "PDCheck.ini"); EndWork of the rest.
TEST(Win32LauncherSystem, EveryPayloadIsHeldAgainstOthersUntilTheWorkEnds) {
  TempDir dir;
  InFolder in(dir.path());
  auto system = MakeSystem();
  std::string reason;
  const std::pair<const char*, std::string> payloads[] = {
      {"PDcheck.ini", "0\r\n0\r\n0"}, {"ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "image bytes"}, {"KVOZEROvu.exe", kStandIn}};
  for (const auto& [name, bytes] : payloads)
    ASSERT_TRUE(system->WritePayload(name, Bytes(bytes), name == std::string("KVOZEROvu.exe"), reason)) << reason;
  dir.WriteFile("impostor", "another account's bytes");

  const auto expectHeld = [&](const char* name, const std::string& bytes) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    EXPECT_FALSE(DeleteFileA(name));
    EXPECT_FALSE(MoveFileExA("impostor", name, MOVEFILE_REPLACE_EXISTING));
    EXPECT_FALSE(MoveFileExA(name, "renamed", 0));
    EXPECT_TRUE(dir.ReadFile(name) == bytes);  // readers are let in
  };
  for (const auto& [name, bytes] : payloads) expectHeld(name, bytes);

  // The held program starts, and reads what is held.
  ASSERT_EQ(system->StartAndWait("KVOZEROvu.exe 0x40 1 ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin W", reason),
            LauncherSystem::Start::Ran)
      << reason;
  EXPECT_EQ(dir.ReadFile("seen/PDcheck.ini"), "0\r\n0\r\n0");
  EXPECT_EQ(dir.ReadFile("seen/ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin"), "image bytes");
  for (const auto& [name, bytes] : payloads) expectHeld(name, bytes);  // still, after the tool's run

  system->Remove("PDCheck.ini");
  EXPECT_FALSE(dir.Exists("PDcheck.ini"));
  expectHeld("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin", "image bytes");
  system->EndWork();
  EXPECT_TRUE(DeleteFileA("ZOVA_WUQ_KV4471_USBGen2x2_V004_T24.bin"));
  EXPECT_TRUE(DeleteFileA("KVOZEROvu.exe"));
}

// A payload changed between its writing and its holding is not kept: the file is removed.
TEST(Win32LauncherSystem, PayloadChangedBeforeItIsHeldIsRemoved) {
  TempDir dir;
  InFolder in(dir.path());
  auto system = MakeSystem();
  system->OnProgramWritten([&](std::string_view name) {
    std::ofstream(std::string(name), std::ios::binary | std::ios::app) << "appended";
  });
  std::string reason;
  EXPECT_FALSE(system->WritePayload("KVOZEROvu.exe", Bytes(kStandIn), true, reason));
  EXPECT_EQ(reason, "another program changed the file after it was written");
  EXPECT_FALSE(dir.Exists("KVOZEROvu.exe"));
}

// ---- The PC beyond the folder: run lock, quiet runs, record, log folder ----

// The real PC's places below a folder of the test instead of ProgramData.
std::unique_ptr<Win32System> RealPcBelow(const fs::path& root) {
  return std::make_unique<Win32System>(RealPcPlaces(root));
}
const fs::path kProduct = fs::path(WidenUtf8(PD_COMPANY_NAME)) / WidenUtf8(PD_PRODUCT_NAME);

// The lock is a file held without sharing: a second run, or anything else holding the file
// open, makes the run answer "busy"; once the holder has let go the next run takes it.
TEST(Win32LauncherSystem, RunLockIsAFileHeldWithoutSharing) {
  TempDir root;
  const fs::path lock = root.path() / kProduct / "pd-update.lock";
  std::string reason;
  {
    auto first = RealPcBelow(root.path());
    ASSERT_EQ(first->LockRun(reason), LauncherSystem::RunLock::Held) << reason;
    EXPECT_TRUE(fs::is_regular_file(lock));
    EXPECT_EQ(RealPcBelow(root.path())->LockRun(reason), LauncherSystem::RunLock::Busy);
    EXPECT_EQ(CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
  }
  auto next = RealPcBelow(root.path());
  ASSERT_EQ(next->LockRun(reason), LauncherSystem::RunLock::Held) << reason;
  next.reset();

  // Another holder of the file (on Windows only an administrator can open it: see kLockFileSddl).
  HANDLE other = CreateFileW(lock.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  EXPECT_EQ(RealPcBelow(root.path())->LockRun(reason), LauncherSystem::RunLock::Busy);
  CloseHandle(other);
}

// Levels read as another account's by the test's reader (Wine gives every file the user's own
// owner); everything else as the system finds it.
HandleFactsReader OwnedByAnotherAccount(std::vector<fs::path> others) {
  return [others](HANDLE handle, const fs::path& path, HandleFacts& facts, std::string& reason) {
    if (!ReadHandleFacts(handle, path, facts, reason)) return false;
    for (const fs::path& other : others)
      if (path == other) facts.Owner = L"S-1-5-21-1004336348-1177238915-682003330-1001";
    return true;
  };
}

// Plants a link at `link` to the folder `target`, as another account could: a junction (a mount
// point) on Windows; on Wine, which makes no junctions, a link of the host's file system, which
// Wine shows as a reparse point. False when neither can be made.
bool PlantLink(const fs::path& link, const fs::path& target) {
  fs::create_directory(link);
  HANDLE h = CreateFileW(link.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const std::wstring substitute = L"\\??\\" + target.wstring(), print = target.wstring();
  std::vector<unsigned char> buffer(8 + 8 + (substitute.size() + print.size() + 2) * sizeof(wchar_t));
  *reinterpret_cast<DWORD*>(buffer.data()) = IO_REPARSE_TAG_MOUNT_POINT;
  auto* words = reinterpret_cast<WORD*>(buffer.data() + 4);
  words[0] = static_cast<WORD>(buffer.size() - 8);                          // data length
  words[2] = 0;                                                             // substitute name's offset
  words[3] = static_cast<WORD>(substitute.size() * sizeof(wchar_t));        // and length
  words[4] = static_cast<WORD>((substitute.size() + 1) * sizeof(wchar_t));  // print name's offset
  words[5] = static_cast<WORD>(print.size() * sizeof(wchar_t));             // and length
  auto* names = reinterpret_cast<wchar_t*>(buffer.data() + 16);
  std::copy(substitute.begin(), substitute.end(), names);
  std::copy(print.begin(), print.end(), names + substitute.size() + 1);
  DWORD returned = 0;
  const BOOL made = DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, buffer.data(), static_cast<DWORD>(buffer.size()),
                                    nullptr, 0, &returned, nullptr);
  CloseHandle(h);
  if (made) return true;

  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return false;
  RemoveDirectoryW(link.c_str());
  char* from = unixName(target.c_str());
  char* at = unixName(link.c_str());
  long result = -1;
  if (from != nullptr && at != nullptr) {
    // symlink(2) of the host (Wine runs the program as a process of the host).
    __asm__ volatile("syscall" : "=a"(result) : "a"(88L), "D"(from), "S"(at) : "rcx", "r11", "memory");
  }
  HeapFree(GetProcessHeap(), 0, from);
  HeapFree(GetProcessHeap(), 0, at);
  return result == 0;
}

// Something planted below a PC's places, and levels read as another account's.
struct Planted {
  const char* what;
  std::function<void(const fs::path& root)> plant;
  std::vector<fs::path> others;  // below the root: owned by another account
  const char* reason;            // the reason's end
};

// On a simulated PC (a bench's folder, which is its account's own) nothing is taken back:
// whatever stands in the lock's place that is not the PC's own refuses the run (it never goes on
// unlocked, and "busy" would let another account block every run): a file where a level belongs,
// a lock file of another account, a folder or a file of two names at the lock's name.
TEST(Win32LauncherSystem, SimulatedPcsRunLockRefusesWhatIsNotThePcsOwn) {
  const fs::path lockName = fs::path("pc") / "run" / "pd-update" / "lock";
  const Planted cases[] = {
      {"a file at the run folder",
       [](const fs::path& root) {
         fs::create_directories(root / "pc");
         std::ofstream(root / "pc" / "run") << "x";
       },
       {}, "run\" is not a folder"},
      {"the lock file another account's", [](const fs::path&) {}, {lockName},
       "\" belongs to another account (S-1-5-21-1004336348-1177238915-682003330-1001)"},
      {"a folder at the lock's name", [&](const fs::path& root) { fs::create_directories(root / lockName); }, {}, ""},
      {"a lock file of two names",
       [&](const fs::path& root) {
         fs::create_directories(root / lockName.parent_path());
         std::ofstream(root / "elsewhere") << "";
         CreateHardLinkW((root / lockName).c_str(), (root / "elsewhere").c_str(), nullptr);
       },
       {}, "\" has other names"},
  };
  for (const Planted& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    c.plant(root.path());
    std::vector<fs::path> others;
    for (const fs::path& p : c.others) others.push_back(root.path() / p);
    Win32System system(SimulatedPcPlaces({root.path() / "pc", false}));
    system.ReadFactsWith(OwnedByAnotherAccount(others));
    std::string reason;
    EXPECT_EQ(system.LockRun(reason), LauncherSystem::RunLock::Refused);
    EXPECT_TRUE(reason.ends_with(c.reason)) << reason;
    EXPECT_FALSE(reason.empty());
    EXPECT_TRUE(system.TakenBack().empty());
  }
}

// A link at a level that the system follows when it opens it (Wine with a link of its host's
// file system; on Windows a junction the test's own account, an administrator, made) is neither
// followed nor removed: the run is refused and nothing where it leads is touched.
TEST(Win32LauncherSystem, RunLockRefusesALinkItCannotRemoveAsALink) {
  TempDir root, elsewhere;
  elsewhere.WriteFile("kept", "what the link leads to");
  ASSERT_TRUE(PlantLink(root.path() / WidenUtf8(PD_COMPANY_NAME), elsewhere.path()));
  auto system = RealPcBelow(root.path());
  std::string reason;
  EXPECT_EQ(system->LockRun(reason), LauncherSystem::RunLock::Refused);
  EXPECT_NE(reason.find("\" is a link"), std::string::npos) << reason;
  EXPECT_EQ(Listing(elsewhere.path()), std::vector<std::string>{"kept"});
  EXPECT_EQ(elsewhere.ReadFile("kept"), "what the link leads to");
  EXPECT_EQ(Listing(root.path()), std::vector<std::string>{PD_COMPANY_NAME});
  EXPECT_TRUE(system->TakenBack().empty());
}

// Removes the link at `path` as Windows removes a junction through a handle that is the link
// itself; under Wine, which opens what a link of its host leads to, the host's unlink(2) does it.
bool RemoveLinkAsWindowsWould(HANDLE handle, const fs::path& path, std::string& reason) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto unixName = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  if (unixName == nullptr) return RemoveLink(handle, path, reason);
  char* at = unixName(path.c_str());
  long result = -1;
  if (at != nullptr) __asm__ volatile("syscall" : "=a"(result) : "a"(87L), "D"(at) : "rcx", "r11", "memory");
  HeapFree(GetProcessHeap(), 0, at);
  if (result != 0) reason = "unlink failed";
  return result == 0;
}

// The file's identity on its volume, through its handle or its name (opened as itself).
std::uint64_t IdentityOf(HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle, &info)) return 0;
  return (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}
std::uint64_t IdentityOf(const fs::path& path) {
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  const std::uint64_t id = h == INVALID_HANDLE_VALUE ? 0 : IdentityOf(h);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  return id;
}

// The security a system wrote, as calls: the path and the parts written.
struct SecurityCalls {
  std::vector<std::pair<fs::path, SECURITY_INFORMATION>> Calls;
  bool WroteTo(const fs::path& path) const {
    return std::any_of(Calls.begin(), Calls.end(), [&](const auto& c) { return c.first == path; });
  }
};

// What another account made first in the administrators' places is taken back, the run goes on,
// and the log block is told what was done: a link removed without following it, a file renamed
// aside, the company's folder taken over with what it holds, a folder at one of the product's
// own levels renamed aside. Levels marked as another account's (and links as Windows shows them,
// through a handle that is the link itself) by the test's reader; a folder taken over is the
// administrators' from then on.
TEST(Win32LauncherSystem, PlacesAnotherAccountMadeFirstAreTakenBack) {
  const std::wstring other = L"S-1-5-21-1004336348-1177238915-682003330-1001";
  const fs::path company = WidenUtf8(PD_COMPANY_NAME), logs = kProduct / "Logs";
  struct Case {
    const char* what;
    std::function<void(const fs::path& root, const fs::path& elsewhere)> plant;
    std::vector<fs::path> others;  // below the root: another account's
    fs::path at;                   // the level taken back
    const char* said;              // what the log block is told, after the level's quoted path
    bool log = false;              // found by the log folder (else by the run lock)
  };
  const Case cases[] = {
      {"a file at the company's level",
       [&](const fs::path& root, const fs::path&) { std::ofstream(root / company) << "a user's file"; }, {company},
       company, " was a file of S-1-5-21-1004336348-1177238915-682003330-1001: renamed aside to \""},
      {"a file at the product's level",
       [&](const fs::path& root, const fs::path&) {
         fs::create_directory(root / company);
         std::ofstream(root / kProduct) << "a user's file";
       },
       {kProduct}, kProduct, " was a file of S-1-5-21-1004336348-1177238915-682003330-1001: renamed aside to \""},
      {"the company's folder another account's, with another product's files",
       [&](const fs::path& root, const fs::path&) {
         fs::create_directories(root / company / "Other product");
         std::ofstream(root / company / "Other product" / "settings") << "another product's";
       },
       {company}, company,
       " was a folder of S-1-5-21-1004336348-1177238915-682003330-1001: taken over (owner the Administrators, the "
       "administrators' permissions)"},
      {"the product's folder another account's, with a log planted in it",
       [&](const fs::path& root, const fs::path&) {
         fs::create_directories(root / logs);
         std::ofstream(root / logs / "pd-update.log") << "planted";
       },
       {kProduct, logs, logs / "pd-update.log"}, kProduct,
       " was a folder of S-1-5-21-1004336348-1177238915-682003330-1001: renamed aside to \""},
      {"a link of another account at the company's level",
       [&](const fs::path& root, const fs::path& elsewhere) { ASSERT_TRUE(PlantLink(root / company, elsewhere)); },
       {company}, company, " was a link of S-1-5-21-1004336348-1177238915-682003330-1001: removed, not followed"},
      {"the lock file another account's",
       [&](const fs::path& root, const fs::path&) {
         fs::create_directories(root / kProduct);
         std::ofstream(root / kProduct / "pd-update.lock") << "";
       },
       {kProduct / "pd-update.lock"}, kProduct / "pd-update.lock",
       " was a file of S-1-5-21-1004336348-1177238915-682003330-1001: renamed aside to \""},
      {"a folder at the lock's name",
       [&](const fs::path& root, const fs::path&) { fs::create_directories(root / kProduct / "pd-update.lock"); },
       {kProduct / "pd-update.lock"}, kProduct / "pd-update.lock",
       " was a folder of S-1-5-21-1004336348-1177238915-682003330-1001: renamed aside to \""},
      {"a lock file of two names",
       [&](const fs::path& root, const fs::path& elsewhere) {
         fs::create_directories(root / kProduct);
         CreateHardLinkW((root / kProduct / "pd-update.lock").c_str(), (elsewhere / "kept").c_str(), nullptr);
       },
       {kProduct / "pd-update.lock"}, kProduct / "pd-update.lock",
       " was a file of S-1-5-21-1004336348-1177238915-682003330-1001: renamed aside to \""},
      {"a file at Logs",
       [&](const fs::path& root, const fs::path&) {
         fs::create_directories(root / kProduct);
         std::ofstream(root / logs) << "x";
       },
       {logs}, logs, " was a file of S-1-5-21-1004336348-1177238915-682003330-1001: renamed aside to \"", true},
      {"Logs another account's",
       [&](const fs::path& root, const fs::path&) { fs::create_directories(root / logs); }, {logs}, logs,
       " was a folder of S-1-5-21-1004336348-1177238915-682003330-1001: renamed aside to \"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root, elsewhere;
    elsewhere.WriteFile("kept", "what the link leads to");
    c.plant(root.path(), elsewhere.path());
    // What the other account made, known by its file identity (a level made anew is not it).
    std::set<std::uint64_t> others, links;
    for (const fs::path& p : c.others) {
      const fs::path path = root.path() / p;
      others.insert(IdentityOf(path));
      if (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) links.insert(IdentityOf(path));
    }
    auto system = RealPcBelow(root.path());
    system->ReadFactsWith([&](HANDLE handle, const fs::path& path, HandleFacts& facts, std::string& reason) {
      if (!ReadHandleFacts(handle, path, facts, reason)) return false;
      if (others.contains(IdentityOf(handle))) facts.Owner = other;
      if (links.contains(IdentityOf(handle))) facts.Followed = false;  // as Windows opens a link: itself
      return true;
    });
    SecurityCalls security;
    system->WriteSecurityWith([&](HANDLE handle, const fs::path& path, SECURITY_INFORMATION parts, PSID owner, PACL dacl) {
      security.Calls.emplace_back(path, parts);
      if (parts & OWNER_SECURITY_INFORMATION) others.erase(IdentityOf(handle));
      return WriteSecurity(handle, path, parts, owner, dacl);
    });
    system->RemoveLinksWith([&](HANDLE handle, const fs::path& path, std::string& reason) {
      others.erase(IdentityOf(handle));
      return RemoveLinkAsWindowsWould(handle, path, reason);
    });

    std::string reason;
    if (c.log) {
      ASSERT_TRUE(system->LogFolder(reason)) << reason;
    } else {
      ASSERT_EQ(system->LockRun(reason), LauncherSystem::RunLock::Held) << reason;
    }
    const fs::path at = root.path() / c.at;
    const auto said = system->TakenBack();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_TRUE(said[0].starts_with("\"" + at.string() + "\"" + c.said)) << said[0];
    if (at.filename() == "pd-update.lock") {
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(at))) << "made anew";
      EXPECT_EQ(fs::hard_link_count(at), 1u);
    } else {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(at))) << "made anew";
    }
    EXPECT_EQ(Listing(elsewhere.path()), std::vector<std::string>{"kept"});
    EXPECT_EQ(elsewhere.ReadFile("kept"), "what the link leads to");

    const std::string renamed = "renamed aside to \"";
    if (const std::size_t from = said[0].find(renamed); from != std::string::npos) {
      const fs::path aside = said[0].substr(from + renamed.size(), said[0].size() - from - renamed.size() - 1);
      EXPECT_EQ(aside.parent_path(), at.parent_path());
      EXPECT_TRUE(aside.filename().string().starts_with(at.filename().string() + ".moved-aside-")) << aside;
      EXPECT_TRUE(fs::exists(aside)) << "what was there is kept under its new name";
      if (fs::is_directory(aside) && fs::exists(aside / "Logs")) {
        EXPECT_EQ(ReadWhole(aside / "Logs" / "pd-update.log"), "planted");
      }
    }
    if (c.at == company && fs::exists(at / "Other product")) {
      EXPECT_EQ(ReadWhole(at / "Other product" / "settings"), "another product's");
      EXPECT_TRUE(security.WroteTo(at));
    }
  }
}

// Only the product's own levels get the administrators' DACL again; the company's folder that
// exists keeps its permissions (other products of the company inherit them): the system writes
// no security of it. One the package makes gets the administrators' descriptor as it is made.
TEST(Win32LauncherSystem, CompanysFolderKeepsItsPermissions) {
  TempDir root;
  const fs::path company = root.path() / WidenUtf8(PD_COMPANY_NAME), product = root.path() / kProduct;
  for (const bool companyExists : {false, true}) {
    SCOPED_TRACE(companyExists ? "the company's folder there before" : "a new PC");
    if (companyExists) fs::create_directories(company / "Other product");
    for (int run = 0; run < 2; ++run) {
      Win32System system(RealPcPlaces(root.path()));
      SecurityCalls security;
      system.WriteSecurityWith([&](HANDLE handle, const fs::path& path, SECURITY_INFORMATION parts, PSID owner, PACL dacl) {
        security.Calls.emplace_back(path, parts);
        return WriteSecurity(handle, path, parts, owner, dacl);
      });
      std::string reason;
      ASSERT_EQ(system.LockRun(reason), LauncherSystem::RunLock::Held) << reason;
      ASSERT_TRUE(system.LogFolder(reason)) << reason;
      EXPECT_FALSE(security.WroteTo(company));
      EXPECT_FALSE(security.WroteTo(company / "Other product"));
      // The product's levels: given their descriptor again once they exist.
      EXPECT_TRUE(security.WroteTo(product));
      for (const auto& [path, parts] : security.Calls)
        EXPECT_EQ(parts, static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION))
            << path;
      EXPECT_TRUE(security.WroteTo(product / "pd-update.lock"));
      EXPECT_TRUE(system.TakenBack().empty());
    }
  }
}

// Each level of the real PC's places: owner the Administrators, nothing inherited from ProgramData
// (which lets every user create files and folders), SYSTEM and Administrators in full control,
// Users reading only; the lock file the administrators' alone. (Wine keeps no such descriptor:
// what the system makes of it shows only on Windows.)
TEST(Win32LauncherSystem, PlacesAreMadeWithTheAdministratorsOwnDescriptors) {
  struct Expected {
    const wchar_t* sddl;
    std::vector<std::pair<WELL_KNOWN_SID_TYPE, ACCESS_MASK>> aces;
    BYTE flags;
  };
  const Expected descriptors[] = {
      {kAdministratorsOnlySddl,
       {{WinLocalSystemSid, FILE_ALL_ACCESS}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS},
        {WinBuiltinUsersSid, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE}},
       OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE},
      {kLockFileSddl, {{WinLocalSystemSid, FILE_ALL_ACCESS}, {WinBuiltinAdministratorsSid, FILE_ALL_ACCESS}}, 0},
  };
  for (const Expected& e : descriptors) {
    SCOPED_TRACE(NarrowToUtf8(e.sddl));
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(e.sddl, SDDL_REVISION_1, &sd, nullptr));
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_TRUE(GetSecurityDescriptorControl(sd, &control, &revision));
    EXPECT_TRUE(control & SE_DACL_PROTECTED);
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    ASSERT_TRUE(GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    EXPECT_TRUE(IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(present && dacl != nullptr);
    ASSERT_EQ(dacl->AceCount, e.aces.size());
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      ACCESS_ALLOWED_ACE* ace = nullptr;
      ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
      EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
      EXPECT_EQ(ace->Header.AceFlags, e.flags);
      EXPECT_TRUE(IsWellKnownSid(&ace->SidStart, e.aces[i].first)) << i;
      EXPECT_EQ(ace->Mask, e.aces[i].second) << i;
    }
    LocalFree(sd);
  }
  // Users can make nothing in a level nor change it.
  EXPECT_EQ((FILE_GENERIC_READ | FILE_GENERIC_EXECUTE) &
                (FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER),
            0u);
}

// The log folder, %ProgramData%\<company>\<product>\Logs (what stands in its way is taken back,
// above): the levels are held while the system lives, so that none can be renamed or removed
// between the check and the writing.
TEST(Win32LauncherSystem, LogFolderIsThePcsOwnAndHeldWhileUsed) {
  const fs::path logs = kProduct / "Logs";
  TempDir root;
  auto system = RealPcBelow(root.path());
  std::string reason;
  const auto folder = system->LogFolder(reason);
  ASSERT_TRUE(folder) << reason;
  EXPECT_EQ(*folder, root.path() / logs);
  for (const fs::path& level : {root.path() / logs, root.path() / kProduct}) {
    SCOPED_TRACE(level.string());
    EXPECT_FALSE(MoveFileW(level.c_str(), (root.path() / "moved").c_str()));
    EXPECT_FALSE(RemoveDirectoryW(level.c_str()));
  }
  std::ofstream(*folder / "pd-update.log", std::ios::binary) << "a block\n";  // used by its path all the same
  EXPECT_EQ(ReadWhole(*folder / "pd-update.log"), "a block\n");
  system.reset();
  EXPECT_TRUE(MoveFileW((root.path() / logs).c_str(), (root.path() / "moved").c_str()));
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

  // Removed and replaced by another: not started again.
  system->Remove("KVOZEROvu.exe");
  dir.WriteFile("KVOZEROvu.exe", "another program");
  EXPECT_EQ(system->RunQuietly("KVOZEROvu.exe 0x40 1 x.bin F", output, exitCode, reason), LauncherSystem::Start::Failed);
  EXPECT_EQ(reason, "another program changed the file after it was written");
}

// The record's life: written whole, its version removed before an update (the rest may stay: a
// detection rule reads the version), and nothing to remove is no failure.
TEST(Win32LauncherSystem, RecordGoesToTheRegistryWhereDetectionRulesReadIt) {
  auto system = MakeSystem();
  std::string reason;
  ASSERT_TRUE(system->WriteRecord({"0.04", "2026-12-16T10:00:00Z", "1.0.0"}, reason)) << reason;
  EXPECT_EQ(system->RecordPlace(), "HKLM\\SOFTWARE\\" PD_COMPANY_NAME "\\" PD_PRODUCT_NAME);
  HKEY key = nullptr;
  const std::wstring path = L"SOFTWARE\\" + WidenUtf8(PD_COMPANY_NAME) + L"\\" + WidenUtf8(PD_PRODUCT_NAME);
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
  const auto value = [&](const wchar_t* name) -> std::optional<std::wstring> {
    wchar_t text[64] = {};
    DWORD type = 0, size = sizeof text;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(text), &size) != ERROR_SUCCESS)
      return std::nullopt;
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    return std::wstring(text);
  };
  EXPECT_EQ(value(L"FirmwareVersion"), L"0.04");
  EXPECT_EQ(value(L"UpdatedAt"), L"2026-12-16T10:00:00Z");
  EXPECT_EQ(value(L"PackageVersion"), L"1.0.0");

  ASSERT_TRUE(system->RemoveRecord(reason)) << reason;
  EXPECT_EQ(value(L"FirmwareVersion"), std::nullopt);
  EXPECT_TRUE(system->RemoveRecord(reason)) << reason;
  RegCloseKey(key);
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, path.c_str());
  EXPECT_TRUE(system->RemoveRecord(reason)) << reason;  // no key at all
  EXPECT_EQ(system->Bus(), "I2C");
}

// ---- The simulated PC: its places below its folder, never the machine's ----

// The machine's places start empty, and must stay so.
void ClearMachinePlaces() {
  RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + WidenUtf8(PD_COMPANY_NAME)).c_str());
  wchar_t programData[MAX_PATH] = L"C:\\ProgramData";
  GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH);
  std::error_code ec;
  fs::remove_all(fs::path(programData) / WidenUtf8(PD_COMPANY_NAME), ec);
}
bool MachinePlacesUntouched() {
  HKEY key = nullptr;
  const bool registry = RegOpenKeyExW(HKEY_LOCAL_MACHINE, (L"SOFTWARE\\" + WidenUtf8(PD_COMPANY_NAME)).c_str(), 0,
                                      KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS;
  if (registry) RegCloseKey(key);
  wchar_t programData[MAX_PATH] = L"C:\\ProgramData";
  GetEnvironmentVariableW(L"ProgramData", programData, MAX_PATH);
  return !registry && !fs::exists(fs::path(programData) / WidenUtf8(PD_COMPANY_NAME));
}

TEST(Win32LauncherSystem, SimulatedPcKeepsItsPlacesBelowItsFolder) {
  ClearMachinePlaces();
  TempDir dir, parent;
  const fs::path pc = parent.path() / "new" / "pc";  // made with the folders on the way
  InFolder in(dir.path());
  ScopedVariable noBench("KVOZEROVU_SIM_BENCH", "");
  ScopedVariable noState("KVOZEROVU_SIM_STATE", "");
  std::string reason;
  {
    Win32System system(SimulatedPcPlaces({pc, false}));
    fs::create_directories(pc / "run" / "pd-update");
    std::ofstream(pc / "run" / "pd-update" / "controller.state") << "an earlier run's controller";
    ASSERT_EQ(system.LockRun(reason), LauncherSystem::RunLock::Held) << reason;
    EXPECT_TRUE(fs::is_regular_file(pc / "run" / "pd-update" / "lock"));
    EXPECT_EQ(Win32System(SimulatedPcPlaces({pc, false})).LockRun(reason), LauncherSystem::RunLock::Busy);
    // The tools meet one controller for this run, begun anew, and find the bench in the launcher's folder.
    EXPECT_FALSE(fs::exists(pc / "run" / "pd-update" / "controller.state"));
    EXPECT_EQ(system.Variable("KVOZEROVU_SIM_STATE"), (pc / "run" / "pd-update" / "controller.state").string());
    EXPECT_EQ(system.Variable("KVOZEROVU_SIM_BENCH"), fs::current_path().string());

    const auto log = system.LogFolder(reason);
    ASSERT_TRUE(log) << reason;
    EXPECT_EQ(*log, pc / "var" / "log" / "pd-update");
    EXPECT_TRUE(fs::is_directory(*log));

    const fs::path record = pc / "var" / "lib" / "pd-update" / "firmware-version";
    EXPECT_EQ(system.RecordPlace(), record.string());
    ASSERT_TRUE(system.WriteRecord({"0.04", "2026-12-16T10:00:00Z", "1.0.0"}, reason)) << reason;
    EXPECT_EQ(ReadWhole(record), "FirmwareVersion=0.04\nUpdatedAt=2026-12-16T10:00:00Z\nPackageVersion=1.0.0\n");
    EXPECT_EQ(Listing(record.parent_path()), std::vector<std::string>{"firmware-version"});
    ASSERT_TRUE(system.RemoveRecord(reason)) << reason;
    EXPECT_FALSE(fs::exists(record));
    EXPECT_TRUE(system.RemoveRecord(reason)) << reason;
    EXPECT_EQ(system.Bus(), "simulated");

    std::ofstream(pc / "run" / "pd-update" / "controller.state") << "this run's controller";
    system.EndWork();
    EXPECT_FALSE(fs::exists(pc / "run" / "pd-update" / "controller.state"));
  }
  // A bench that keeps its own state: no state named for it.
  {
    Win32System system(SimulatedPcPlaces({pc, true}));
    ASSERT_EQ(system.LockRun(reason), LauncherSystem::RunLock::Held) << reason;
    EXPECT_EQ(system.Variable("KVOZEROVU_SIM_STATE"), std::nullopt);
  }
  EXPECT_TRUE(MachinePlacesUntouched());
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
  system->EndWork();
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

// ---- The PC's model and the system's log ----

// A REG_SZ value of HKLM below `key`, as the test sets it; nothing removes it but the test.
void SetMachineText(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
  HKEY handle = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(handle);
}

// The real PC's model is the system's BIOS values (here the Wine prefix's, set by the test); the
// simulated PC's is its bench's, whatever the machine's are.
TEST(Win32LauncherSystem, ThePcsModelIsItsBiosValuesAndTheSimulatedPcsItsBenchs) {
  TempDir root;
  SetMachineText(kBiosKey, L"SystemProductName", L"ZOVA Book 14 ");
  SetMachineText(kBiosKey, L"SystemSKU", L"ZB14-01");
  std::string reason;
  const std::optional<PcModel> model = RealPcBelow(root.path())->ReadPcModel(reason);
  ASSERT_TRUE(model.has_value()) << reason;
  EXPECT_EQ(model->ProductName, "ZOVA Book 14");
  EXPECT_EQ(model->Sku, "ZB14-01");
  SimulatedPc pc{root.path() / "pc", false, PcModel{"Bench model", ""}};
  const std::optional<PcModel> simulated = Win32System(SimulatedPcPlaces(pc)).ReadPcModel(reason);
  ASSERT_TRUE(simulated.has_value()) << reason;
  EXPECT_EQ(simulated->ProductName, "Bench model");
  pc.Model = {};
  EXPECT_FALSE(Win32System(SimulatedPcPlaces(pc)).ReadPcModel(reason).has_value());
  EXPECT_EQ(reason, "the simulated PC's bench names no model and no SKU");
}

// The entry goes to the Application event log under the source "pd-update", registered with the
// system's EventCreate.exe as its message file (whose messages are the entry's own text). The
// entry's text and id are read from Wine's trace by launcher_event_log (CMakeLists.txt). A
// simulated PC's entry goes into its own folder only, once its lock is held.
TEST(Win32LauncherSystem, TheEntryGoesToTheEventLogUnderTheRegisteredSource) {
  TempDir root;
  SystemLogEntry entry;
  entry.Outcome = RunOutcome::NotForThisPc;
  entry.Fact("exit code", "1633");
  entry.Fact("model", "\"ZOVA Book 12\" (no SKU)");
  RealPcBelow(root.path())->WriteSystemLog(entry);
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, KEY_READ | KEY_WOW64_64KEY, &key), ERROR_SUCCESS);
  wchar_t file[MAX_PATH] = {};
  DWORD size = sizeof file, type = 0;
  EXPECT_EQ(RegQueryValueExW(key, L"EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(file), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(type, static_cast<DWORD>(REG_EXPAND_SZ));
  EXPECT_EQ(std::wstring(file), L"%SystemRoot%\\System32\\EventCreate.exe");
  DWORD types = 0;
  size = sizeof types;
  EXPECT_EQ(RegQueryValueExW(key, L"TypesSupported", nullptr, &type, reinterpret_cast<BYTE*>(&types), &size),
            ERROR_SUCCESS);
  EXPECT_EQ(types, 7u);
  RegCloseKey(key);

  const fs::path pc = root.path() / "pc";
  Win32System simulated(SimulatedPcPlaces({pc, false}));
  simulated.WriteSystemLog(entry);  // no lock held: its places are not yet trusted
  EXPECT_FALSE(fs::exists(pc / "var" / "log" / "syslog"));
  std::string reason;
  ASSERT_EQ(simulated.LockRun(reason), LauncherSystem::RunLock::Held) << reason;
  simulated.WriteSystemLog(entry);
  std::ifstream in(pc / "var" / "log" / "syslog", std::ios::binary);
  const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(line.find(" pd-update: info: pd-update not applicable: exit code: 1633; model: \"ZOVA Book 12\" (no SKU)\n"),
            std::string::npos) << line;
}

}  // namespace
}  // namespace pd::launcher
