// The launcher's system on Windows: payloads are resources of the launcher's own executable
// (string types and names, language 1028; see launcher/CMakeLists.txt), files are written and
// deleted in the current directory and held from their writing to the end of the work, and the
// flash tool is started with CreateProcessW by the full path of the file just written. Every
// call that takes a path takes it in UTF-16, so the launcher works in a folder whose name the
// ANSI code page cannot hold.
//
// The PC's places a fleet trusts are folders below a root the system takes as given, each level
// made when missing, opened without following a link and held open (without sharing for
// deletion, so that nobody can rename or replace it) for as long as the system uses it:
//   the real PC:      %ProgramData%\<company>\<product>\ holds the run lock, \Logs the log; the
//                     product's levels the administrators' alone (a protected DACL: SYSTEM and
//                     Administrators full control, Users read); the company's folder, which
//                     other products of the company share, keeps the permissions it has (one the
//                     package makes gets the administrators' DACL); the record in the registry
//                     (HKLM\SOFTWARE\<company>\<product>, 64-bit view). What a standard user
//                     made first in these places (ProgramData lets every user create folders) is
//                     taken back (places.cpp);
//   a simulated PC:   its folder (simulated_pc.h), laid out as a Linux PC's places, the record a
//                     file there.
#pragma once

#include <windows.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/simulated_pc.h"
#include "launcher/system.h"

namespace pd::launcher {

// The places of one PC, as levels below a root that is taken as given.
struct Win32Places {
  std::filesystem::path Root;             // %ProgramData%; the folder the simulated PC's lies in
  std::vector<std::wstring> LockFolder;   // the levels below Root of the run lock's folder
  std::wstring LockFile;                  // the run lock's name in it
  std::vector<std::wstring> LogFolder;    // the levels below Root of the log folder
  std::vector<std::wstring> RecordFolder; // the levels below Root of the record's folder
  std::wstring RecordFile;                // the record's file name there; empty: the registry
  bool AdministratorsOnly = false;        // each level closed to all but the administrators, and
                                          // taken back when another account made it first
  std::size_t SharedLevels = 0;           // the first levels, shared with other products: an
                                          // existing one is checked, its permissions kept
  std::string Bus;                        // the tool's bus, for the log
  std::optional<SimulatedPc> Simulated;   // a simulated PC: its tools are told the bench and state
  std::string Unusable;                   // the places could not be found: why (every lock refused)
  // The simulated package's places: the model is its bench's, and the system log its PC's own
  // file (none without a PC), never the machine's BIOS values or event log.
  bool Simulation = false;
};

// The real PC's places below `programData`.
Win32Places RealPcPlaces(const std::filesystem::path& programData);
// The places of the simulated PC.
Win32Places SimulatedPcPlaces(const SimulatedPc& pc);

// The event source's registration, below HKLM: its message file is the system's EventCreate.exe
// (every message 1 to 1000 is "%1", the entry's own text), which stays when the package is gone.
inline constexpr const wchar_t* kEventSourceKey = L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\pd-update";
inline constexpr const wchar_t* kEventMessageFile = L"%SystemRoot%\\System32\\EventCreate.exe";
// Where the PC's firmware tables are, below HKLM.
inline constexpr const wchar_t* kBiosKey = L"HARDWARE\\DESCRIPTION\\System\\BIOS";

// The security descriptor of each level of the real PC's places: owner Administrators, a
// protected DACL (nothing inherited from above) giving SYSTEM and Administrators full control and
// Users read and execute, inherited by every file and folder below.
inline constexpr const wchar_t* kAdministratorsOnlySddl =
    L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)";

// The run lock's own descriptor on the real PC: SYSTEM and Administrators alone, so that no other
// account can open it (an open for reading alone would keep every run from taking it).
inline constexpr const wchar_t* kLockFileSddl = L"O:BAD:P(A;;FA;;;SY)(A;;FA;;;BA)";

// What the checks of a level or of the lock file read through its open handle.
struct HandleFacts {
  DWORD Attributes = 0;
  DWORD Links = 0;
  std::wstring Owner;  // the owner's SID ("S-1-5-32-544")
  // The name is a link but what the handle opened is not: the system followed the link (Wine
  // does so with a link of its host's file system). Nothing done through the handle would reach
  // the link itself.
  bool Followed = false;
};
// Reads the facts of the open handle (`path` is where it was opened, for the reason). False,
// with the reason, when they cannot be read.
using HandleFactsReader = std::function<bool(HANDLE handle, const std::filesystem::path& path, HandleFacts& facts,
                                             std::string& reason)>;
bool ReadHandleFacts(HANDLE handle, const std::filesystem::path& path, HandleFacts& facts, std::string& reason);

// Writes these parts of the open object's security (SetSecurityInfo); the system's error code.
using SecurityWriter =
    std::function<DWORD(HANDLE handle, const std::filesystem::path& path, SECURITY_INFORMATION parts, PSID owner, PACL dacl)>;
DWORD WriteSecurity(HANDLE handle, const std::filesystem::path& path, SECURITY_INFORMATION parts, PSID owner, PACL dacl);
// Removes the link that `handle`, opened as itself with DELETE access, is (its delete
// disposition: what the link leads to is not touched). False, with the reason, when it cannot.
using LinkRemover = std::function<bool(HANDLE handle, const std::filesystem::path& path, std::string& reason)>;
bool RemoveLink(HANDLE handle, const std::filesystem::path& path, std::string& reason);

// Why a level (`folder`) or the lock file found with these facts is not the PC's own: a link (a
// reparse point), not of the kind expected, another account's (an owner other than SYSTEM, the
// Administrators and `ownUser`), or a file with further names. Nothing when it is.
std::optional<std::string> RefusalOf(const HandleFacts& facts, bool folder, const std::filesystem::path& path,
                                     const std::wstring& ownUser);

class Win32System final : public LauncherSystem {
 public:
  explicit Win32System(Win32Places places);
  ~Win32System() override;
  Win32System(const Win32System&) = delete;
  Win32System& operator=(const Win32System&) = delete;

  std::optional<std::span<const unsigned char>> FindPayload(std::string_view type, std::string_view name) override;
  bool WritePayload(std::string_view fileName, std::span<const unsigned char> bytes, bool program,
                    std::string& reason) override;
  Start StartAndWait(std::string_view commandLine, std::string& reason) override;
  std::optional<std::string> ReadSmallFile(std::string_view fileName) override;
  void Remove(std::string_view fileName) override;
  void EndWork() override;

  RunLock LockRun(std::string& reason) override;
  Start RunQuietly(std::string_view commandLine, std::string& output, int& exitCode, std::string& reason) override;
  std::optional<std::string> Variable(std::string_view name) override;
  void SetVariable(std::string_view name, const std::optional<std::string>& value) override;
  std::string UtcNow() override;
  std::optional<std::filesystem::path> LogFolder(std::string& reason) override;
  bool WriteRecord(const UpdateRecord& record, std::string& reason) override;
  bool RemoveRecord(std::string& reason) override;
  std::string RecordPlace() override;
  std::string Bus() override { return places_.Bus; }
  // In event_log.cpp.
  std::optional<PcModel> ReadPcModel(std::string& reason) override;
  void WriteSystemLog(const SystemLogEntry& entry) override;

  std::vector<std::string> TakenBack() override { return takenBack_; }

  // For tests: the facts of the places' levels and of the lock file are read with `reader`
  // (Wine keeps no owner but the user's and no DACL, so another account's level is shown so).
  void ReadFactsWith(HandleFactsReader reader) { readFacts_ = std::move(reader); }
  // For tests: the places' security is written with `writer` (Wine keeps none), and links are
  // removed with `remover` (Wine follows its host's links, which it cannot remove as links).
  void WriteSecurityWith(SecurityWriter writer) { writeSecurity_ = std::move(writer); }
  void RemoveLinksWith(LinkRemover remover) { removeLink_ = std::move(remover); }

 private:
  // A chain of levels below the root, each held open; closed with the object.
  class HeldFolder {
   public:
    HeldFolder() = default;
    HeldFolder(HeldFolder&& other) noexcept;
    HeldFolder& operator=(HeldFolder&& other) noexcept;
    ~HeldFolder();
    std::filesystem::path Path;
    std::vector<HANDLE> Levels;
  };
  std::optional<HeldFolder> OpenLevels(const std::vector<std::wstring>& levels, std::string& reason);
  // Takes back the level (`folderWanted`) or the lock file at `path` that another account made
  // first (see places.cpp); false, with the reason, when it cannot be taken back.
  bool TakeBack(const std::filesystem::path& path, bool shared, bool folderWanted, std::string& reason);
  // A place taken back this often and found in the way again is being made anew by another
  // account as fast as the run takes it back: the run gives up on it.
  static constexpr int kTakeBackTries = 3;

  // A payload written and held without sharing for writing or deletion.
  struct Held {
    std::wstring Name;
    HANDLE Handle = INVALID_HANDLE_VALUE;
  };
  bool Hold(const std::wstring& name, std::span<const unsigned char> bytes, std::string& reason);
  void Release(const std::wstring& name);
  Held* FindHeld(const std::wstring& name);
  bool HoldProgram(std::wstring& fullPath, std::string& reason);

  std::filesystem::path StateFile() const;

  Win32Places places_;
  HandleFactsReader readFacts_ = ReadHandleFacts;
  SecurityWriter writeSecurity_ = WriteSecurity;
  LinkRemover removeLink_ = RemoveLink;
  std::vector<std::string> takenBack_;  // what was taken back, for the log block
  std::wstring ownUser_;  // this process's user's SID
  std::vector<Held> held_;
  std::wstring programName_;
  std::vector<unsigned char> programBytes_;
  HANDLE lock_ = nullptr;
  std::optional<HeldFolder> lockFolder_;
  std::optional<HeldFolder> logFolder_;
};

}  // namespace pd::launcher
