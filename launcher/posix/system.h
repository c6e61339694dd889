// The launcher's system on POSIX: payloads linked into the executable, files written with the
// descriptor calls relative to one folder, the flash tool started from the file it was written
// to with fork and fexecve.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "launcher/posix/kernel_driver.h"
#include "launcher/posix/linked_payloads.h"
#include "launcher/system.h"

namespace pd::launcher {

// Where the PC keeps what a run of the package leaves beyond its folder: the PC's own places, or
// those of a simulated PC below its folder (simulated_pc.h). Each folder on the way is made when
// missing and must be the launcher's account's own, closed to every other account.
struct FleetPlaces {
  std::filesystem::path LockFile = "/run/pd-update/lock";               // locked while a run works
  std::filesystem::path LogFolder = "/var/log/pd-update";               // the log and the recordings
  std::filesystem::path RecordFile = "/var/lib/pd-update/firmware-version";  // the confirmed update
  std::string Bus = "I2C";                                              // the tool's bus, for the log
  // A file that lives for one run only (a simulated controller's state), in the lock's folder:
  // removed once the lock is taken and at the end of the work.
  std::filesystem::path RunState = {};
  // Why there are no places to use (a simulated PC whose bench cannot be read): the lock is
  // refused with this reason.
  std::string Unusable = {};
  // Where the PC's model is read (product_name, product_sku), or a simulated PC's model as its
  // bench names it.
  std::filesystem::path DmiFolder = "/sys/class/dmi/id";
  std::optional<PcModel> SimulatedModel = {};
  // A simulated PC's own system log file; empty: the system's syslog, unless the PC is a
  // simulated one (then none).
  std::filesystem::path SystemLogFile = {};
  bool Simulated = false;
  // The kernel's sysfs, where a driver that owns the controller's address is unbound for the
  // update (kernel_driver.h); empty for a PC whose controller no kernel driver can own (a
  // simulated one).
  std::filesystem::path Sysfs = {};
  // A simulated PC's folder. When set, the places above are relative to it, and every folder from
  // it down is walked by descriptor without following a link, made when missing and checked to be
  // the launcher's account's own, closed to every other; the folder itself must be too, and may be
  // neither the root of the file system nor hold the machine's own places. Empty: the PC's own
  // places, absolute, their last folder checked.
  std::filesystem::path Pc = {};
};

class PosixSystem final : public LauncherSystem {
 public:
  // Works in `folder`, or in the current directory when it is empty. Throws std::system_error
  // when the folder cannot be opened.
  explicit PosixSystem(std::span<const LinkedPayload> payloads, const std::filesystem::path& folder = {},
                       FleetPlaces places = {});
  ~PosixSystem() override;
  PosixSystem(const PosixSystem&) = delete;
  PosixSystem& operator=(const PosixSystem&) = delete;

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
  std::string RecordPlace() override { return Place(places_.RecordFile).string(); }
  std::string Bus() override { return places_.Bus; }
  // In system_log.cpp.
  std::optional<PcModel> ReadPcModel(std::string& reason) override;
  void WriteSystemLog(const SystemLogEntry& entry) override;
  std::optional<std::string> UnbindControllerDriver() override;
  std::string BindControllerDriver() override;

 private:
  std::span<const LinkedPayload> payloads_;
  // Where the payloads go: the folder, or a private folder made in it when another account can
  // write the folder.
  bool PrepareWorkFolder(std::string& reason);

  int folder_;       // AT_FDCWD, or an open descriptor of the folder
  int work_ = -1;    // a private folder the payloads are written to and the programs run in
  bool workChosen_ = false;
  int Work() const { return work_ >= 0 ? work_ : folder_; }
  std::string private_;  // the private folder's name in `folder_`, when one was made
  int program_ = -1;  // read-only descriptor of the program last written
  FleetPlaces places_;
  int lock_ = -1;     // the run lock's file, locked
  std::optional<ControllerDriverRelease> driver_;
  int pc_ = -1;       // the simulated PC's folder, once opened
  // A place as a path (below the simulated PC's folder when there is one).
  std::filesystem::path Place(const std::filesystem::path& place) const {
    return places_.Pc.empty() ? place : places_.Pc / place;
  }
  // The folder of a place, opened (made when missing) and checked as FleetPlaces says; -1, with
  // the reason, when it cannot be made or is not the account's own.
  int OpenPlaceFolder(const std::filesystem::path& folder, std::string& reason);
  void RemoveRunState();
};

}  // namespace pd::launcher
