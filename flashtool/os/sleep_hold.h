// Sleep and shutdown held off while the controller's flash is replaced. A lid closed, an idle
// timeout or a shutdown between the erase and the reset would leave the controller in flash
// mode with a half-written flash; so the operations that erase ask the system to hold those off
// for as long as they run:
//   - Linux: an inhibitor lock of logind (org.freedesktop.login1.Manager.Inhibit on the system
//     bus, through sd-bus of libsystemd), what "shutdown:sleep:idle:handle-lid-switch", mode
//     "block"; the lock lasts while its file descriptor stays open;
//   - Windows: a power request (PowerCreateRequest with the reason text, then PowerSetRequest
//     for the system and for the execution), or where the system has none to give, the thread's
//     execution state (SetThreadExecutionState, ES_CONTINUOUS | ES_SYSTEM_REQUIRED).
// Where nothing can be asked (no system bus, no logind, a container, a build without the D-Bus
// library, the simulated bus) the operation goes on all the same: the hold is a safeguard, not
// a condition. What was held, or why nothing was, is the hold's text; the launcher's log block
// reads it from the report file the environment names (kSleepReportVariable). Nothing of it is
// printed on the console.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "flashtool/os/files.h"

namespace pd {

// What the system is told, in its listings of what holds sleep off (systemd-inhibit --list,
// powercfg /requests).
inline constexpr const char* kInhibitWhat = "shutdown:sleep:idle:handle-lid-switch";
inline constexpr const char* kInhibitMode = "block";
inline constexpr const char* kInhibitWho = "KVOZEROvu (USB-C PD controller firmware update)";
inline constexpr const char* kInhibitWhy =
    "Replacing the firmware of the USB-C PD controller: sleep or shutdown now could leave it without firmware";

struct SleepHoldResult {
  bool Held = false;
  // "held off by ..." or "not held off: <why>", one line.
  std::string Text;
};

class SleepInhibitor {
 public:
  virtual ~SleepInhibitor() = default;
  // Asks the system to hold sleep and shutdown off until Release. Never raises: what fails is
  // said in the result.
  virtual SleepHoldResult Hold() = 0;
  // Lets go of what Hold took; nothing when it took nothing.
  virtual void Release() = 0;
};

// Holds sleep off from its making to its end.
class SleepHold {
 public:
  explicit SleepHold(SleepInhibitor& inhibitor) : inhibitor_(inhibitor), result_(inhibitor.Hold()) {}
  ~SleepHold() { inhibitor_.Release(); }
  SleepHold(const SleepHold&) = delete;
  SleepHold& operator=(const SleepHold&) = delete;
  const SleepHoldResult& Result() const { return result_; }

 private:
  SleepInhibitor& inhibitor_;
  SleepHoldResult result_;
};

// Asks nothing; its result says why.
class NoSleepInhibitor final : public SleepInhibitor {
 public:
  explicit NoSleepInhibitor(std::string why) : why_(std::move(why)) {}
  SleepHoldResult Hold() override { return {false, "not held off: " + why_}; }
  void Release() override {}

 private:
  std::string why_;
};

// The inhibitor of runs that name none (tests, benches): asks nothing.
SleepInhibitor& NoSystemToAsk();

// The running system's: logind's lock on Linux (when the build has sd-bus), the power request
// on Windows.
std::unique_ptr<SleepInhibitor> MakeSystemSleepInhibitor();

#if !defined(_WIN32) && defined(PD_HAVE_SD_BUS)
// logind's inhibitor lock, asked on the system bus, or on the bus at `address` (a D-Bus address
// such as "unix:path=/run/dbus/system_bus_socket") when one is given. `timeoutMicroseconds`
// bounds the wait for logind's answer.
class LogindInhibitor final : public SleepInhibitor {
 public:
  explicit LogindInhibitor(std::optional<std::string> address = std::nullopt,
                           std::uint64_t timeoutMicroseconds = 5'000'000);
  ~LogindInhibitor() override;
  SleepHoldResult Hold() override;
  void Release() override;
  // The lock's descriptor while held, else -1.
  int Descriptor() const { return fd_; }

 private:
  std::optional<std::string> address_;
  std::uint64_t timeout_;
  int fd_ = -1;
};
#endif

// The launcher's channel: when the environment variable names a file of the tool's folder (a
// plain name: a path anywhere else is passed over), an operation that held (or could not hold)
// sleep off writes the hold's text into it, one line, replacing the file.
inline constexpr const char* kSleepReportVariable = "KVOZEROVU_SLEEP_REPORT";
// The name the launcher gives it, in the folder the tool runs in.
inline constexpr const char* kSleepReportFile = "KVOZEROvu-sleep.txt";
void ReportSleepHold(const WorkingFolder& folder, const SleepHoldResult& result);

}  // namespace pd
