// Windows' half of holding sleep off (sleep_hold.h): a power request, or the thread's execution
// state where the system gives no power request. The calls pass through PowerRequestCalls, so a
// test can stand in for the system.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include "flashtool/os/sleep_hold.h"

namespace pd {

struct PowerRequestCalls {
  HANDLE(WINAPI* create)(PREASON_CONTEXT) = nullptr;
  BOOL(WINAPI* set)(HANDLE, POWER_REQUEST_TYPE) = nullptr;
  BOOL(WINAPI* clear)(HANDLE, POWER_REQUEST_TYPE) = nullptr;
  BOOL(WINAPI* close)(HANDLE) = nullptr;
  EXECUTION_STATE(WINAPI* setExecutionState)(EXECUTION_STATE) = nullptr;
  DWORD(WINAPI* lastError)() = nullptr;
};

// The system's own functions.
PowerRequestCalls SystemPowerRequestCalls();

// Hold: PowerCreateRequest with kInhibitWhy as its simple reason string, then PowerSetRequest
// for PowerRequestSystemRequired and PowerRequestExecutionRequired. When no request can be made
// (Wine answers ERROR_CALL_NOT_IMPLEMENTED), or the system request cannot be set, the thread's
// execution state ES_CONTINUOUS | ES_SYSTEM_REQUIRED instead. Release clears what was set and
// closes the request, or sets ES_CONTINUOUS alone.
class WindowsPowerRequest final : public SleepInhibitor {
 public:
  explicit WindowsPowerRequest(PowerRequestCalls calls) : calls_(calls) {}
  ~WindowsPowerRequest() override { Release(); }
  SleepHoldResult Hold() override;
  void Release() override;

 private:
  PowerRequestCalls calls_;
  HANDLE request_ = nullptr;
  bool systemSet_ = false, executionSet_ = false, executionState_ = false;
};

}  // namespace pd
#endif
