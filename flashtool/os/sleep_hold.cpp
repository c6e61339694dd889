#include "flashtool/os/sleep_hold.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifdef _WIN32
#include "flashtool/os/power_request.h"
#elif defined(PD_HAVE_SD_BUS)
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>
#endif

namespace pd {

SleepInhibitor& NoSystemToAsk() {
  static NoSleepInhibitor none("no system was asked (the run names no inhibitor)");
  return none;
}

void ReportSleepHold(const WorkingFolder& folder, const SleepHoldResult& result) {
  const char* name = std::getenv(kSleepReportVariable);
  if (name == nullptr || *name == '\0') return;
  // A file of the folder the tool runs in, never a path elsewhere: the tool may run as root.
  const std::string_view plain(name);
  if (plain.find_first_of("/\\:") != std::string_view::npos || plain == "." || plain == "..") return;
  // The report is the log's; the update goes on whether it can be written or not.
  folder.Write(name, result.Text + "\n");
}

#ifdef _WIN32

namespace {
std::string ErrorText(DWORD code) { return "error " + std::to_string(code); }
}  // namespace

PowerRequestCalls SystemPowerRequestCalls() {
  PowerRequestCalls calls;
  calls.create = PowerCreateRequest;
  calls.set = PowerSetRequest;
  calls.clear = PowerClearRequest;
  calls.close = CloseHandle;
  calls.setExecutionState = SetThreadExecutionState;
  calls.lastError = GetLastError;
  return calls;
}

SleepHoldResult WindowsPowerRequest::Hold() {
  Release();
  // The reason the system shows (powercfg /requests); it must stay valid while the request lives.
  static wchar_t reason[256];
  const std::string_view why = kInhibitWhy;
  std::size_t n = 0;
  for (; n < why.size() && n + 1 < std::size(reason); ++n) reason[n] = static_cast<wchar_t>(why[n]);
  reason[n] = L'\0';
  REASON_CONTEXT context{};
  context.Version = POWER_REQUEST_CONTEXT_VERSION;
  context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
  context.Reason.SimpleReasonString = reason;

  std::string whyNoRequest;
  HANDLE request = calls_.create(&context);
  if (request == INVALID_HANDLE_VALUE || request == nullptr) {
    whyNoRequest = "PowerCreateRequest failed (" + ErrorText(calls_.lastError()) + ")";
  } else {
    request_ = request;
    systemSet_ = calls_.set(request_, PowerRequestSystemRequired) != FALSE;
    if (!systemSet_) whyNoRequest = "PowerSetRequest for the system failed (" + ErrorText(calls_.lastError()) + ")";
    executionSet_ = calls_.set(request_, PowerRequestExecutionRequired) != FALSE;
    if (systemSet_) {
      return {true, executionSet_ ? "held off by a power request (system and execution required)"
                                  : "held off by a power request (system required; the execution request failed)"};
    }
    Release();
  }
  if (calls_.setExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED) != 0) {
    executionState_ = true;
    return {true, "held off by the thread's execution state (system required; " + whyNoRequest + ")"};
  }
  return {false, "not held off: " + whyNoRequest + ", and SetThreadExecutionState failed (" +
                     ErrorText(calls_.lastError()) + ")"};
}

void WindowsPowerRequest::Release() {
  if (request_ != nullptr) {
    if (executionSet_) calls_.clear(request_, PowerRequestExecutionRequired);
    if (systemSet_) calls_.clear(request_, PowerRequestSystemRequired);
    calls_.close(request_);
    request_ = nullptr;
    systemSet_ = executionSet_ = false;
  }
  if (executionState_) {
    calls_.setExecutionState(ES_CONTINUOUS);
    executionState_ = false;
  }
}

std::unique_ptr<SleepInhibitor> MakeSystemSleepInhibitor() {
  return std::make_unique<WindowsPowerRequest>(SystemPowerRequestCalls());
}

#elif defined(PD_HAVE_SD_BUS)

namespace {

constexpr const char* kLogind = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";

std::string Errno(int negative) { return std::strerror(-negative); }

// The bus, opened; null with the reason when it cannot be reached.
sd_bus* OpenBus(const std::optional<std::string>& address, std::string& reason) {
  sd_bus* bus = nullptr;
  int r = 0;
  if (!address) {
    r = sd_bus_open_system(&bus);
  } else if ((r = sd_bus_new(&bus)) >= 0) {
    if ((r = sd_bus_set_address(bus, address->c_str())) >= 0 && (r = sd_bus_set_bus_client(bus, 1)) >= 0) {
      r = sd_bus_start(bus);
    }
  }
  if (r < 0) {
    sd_bus_unref(bus);
    reason = "no system bus to ask logind (" + Errno(r) + ")";
    return nullptr;
  }
  return bus;
}

}  // namespace

LogindInhibitor::LogindInhibitor(std::optional<std::string> address, std::uint64_t timeoutMicroseconds)
    : address_(std::move(address)), timeout_(timeoutMicroseconds) {}

LogindInhibitor::~LogindInhibitor() { Release(); }

SleepHoldResult LogindInhibitor::Hold() {
  Release();
  std::string reason;
  sd_bus* bus = OpenBus(address_, reason);
  if (!bus) return {false, "not held off: " + reason};

  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus, &call, kLogind, kLogindPath, kManager, "Inhibit");
  if (r >= 0) r = sd_bus_message_append(call, "ssss", kInhibitWhat, kInhibitWho, kInhibitWhy, kInhibitMode);
  if (r >= 0) r = sd_bus_call(bus, call, timeout_, &error, &reply);
  if (r < 0) {
    if (sd_bus_error_has_name(&error, SD_BUS_ERROR_SERVICE_UNKNOWN) ||
        sd_bus_error_has_name(&error, SD_BUS_ERROR_NAME_HAS_NO_OWNER)) {
      reason = "logind is not on the system bus (" + std::string(error.message ? error.message : error.name) + ")";
    } else if (sd_bus_error_is_set(&error)) {
      reason = "logind refused the inhibitor lock (" + std::string(error.name) +
               (error.message ? std::string(": ") + error.message : std::string()) + ")";
    } else {
      reason = "logind's inhibitor lock could not be asked for (" + Errno(r) + ")";
    }
  } else {
    int fd = -1;
    r = sd_bus_message_read(reply, "h", &fd);
    // The message owns its descriptor: the lock keeps a copy of its own.
    if (r >= 0) fd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (r < 0) reason = "logind's answer holds no descriptor (" + Errno(r) + ")";
    else if (fd_ < 0) reason = "logind's descriptor could not be kept (" + Errno(-errno) + ")";
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  sd_bus_flush_close_unref(bus);
  if (fd_ < 0) return {false, "not held off: " + reason};
  return {true, "held off by a logind inhibitor lock (" + std::string(kInhibitWhat) + ", " + kInhibitMode + ")"};
}

void LogindInhibitor::Release() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

std::unique_ptr<SleepInhibitor> MakeSystemSleepInhibitor() { return std::make_unique<LogindInhibitor>(); }

#else

std::unique_ptr<SleepInhibitor> MakeSystemSleepInhibitor() {
  return std::make_unique<NoSleepInhibitor>("this build of the flash tool has no D-Bus library to ask logind");
}

#endif

}  // namespace pd
