// The PC's model and the system's log on Windows: the model from the BIOS values the system
// keeps under HKLM\HARDWARE\DESCRIPTION\System\BIOS, the entry one Application event-log entry
// of the source "pd-update", whose text is the entry's own (the message file is the system's
// EventCreate.exe, see system.h), so the Event Viewer shows it without a file of the package's.
#include <windows.h>

#include "flashtool/os/console.h"
#include "launcher/win32/system.h"

namespace pd::launcher {
namespace {

// A REG_SZ value of the BIOS key, without the blanks around it; nothing when it is missing.
std::optional<std::string> BiosValue(const wchar_t* name) {
  wchar_t buffer[256];
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_LOCAL_MACHINE, kBiosKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  // RegGetValueW ends a REG_SZ value with a null character.
  return TrimmedValue(NarrowToUtf8(std::wstring_view(buffer)));
}

WORD EventType(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Confirmed: return EVENTLOG_INFORMATION_TYPE;
    case RunOutcome::NotConfirmed: return EVENTLOG_WARNING_TYPE;
    case RunOutcome::Failed: return EVENTLOG_ERROR_TYPE;
    case RunOutcome::NotForThisPc: return EVENTLOG_INFORMATION_TYPE;
    case RunOutcome::Refused: return EVENTLOG_WARNING_TYPE;
  }
  return EVENTLOG_ERROR_TYPE;
}

// Registers the source with its message file when it is not registered so already. The launcher
// runs as an administrator; where it cannot, the entry is still written (the Event Viewer then
// shows its text under a note that the description is missing).
void RegisterSource() {
  HKEY key = nullptr;
  if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kEventSourceKey, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_WOW64_64KEY,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return;
  }
  const std::wstring file = kEventMessageFile;
  RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                 static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
  const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
  RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
  RegCloseKey(key);
}

}  // namespace

std::optional<PcModel> Win32System::ReadPcModel(std::string& reason) {
  PcModel model;
  if (places_.Simulation) {
    if (places_.Simulated) model = places_.Simulated->Model;
  } else {
    model.ProductName = BiosValue(L"SystemProductName").value_or("");
    model.Sku = BiosValue(L"SystemSKU").value_or("");
  }
  if (TrimmedValue(model.ProductName).empty() && TrimmedValue(model.Sku).empty()) {
    reason = places_.Simulation ? "the simulated PC's bench names no model and no SKU"
                                : "HKLM\\HARDWARE\\DESCRIPTION\\System\\BIOS gives no SystemProductName and no SystemSKU";
    return std::nullopt;
  }
  return model;
}

void Win32System::WriteSystemLog(const SystemLogEntry& entry) {
  if (places_.Simulation) {
    std::string reason;
    // Its own log only once its lock is held: a refused lock says its places are not to be trusted.
    if (places_.Simulated && lock_ != nullptr && lock_ != INVALID_HANDLE_VALUE) {
      AppendToSimulatedSystemLog(places_.Simulated->Folder / std::filesystem::path(kPcSystemLogFile), UtcNow(), entry,
                                 reason);
    }
    return;
  }
  RegisterSource();
  const std::wstring source = WidenUtf8(kSystemLogSource);
  HANDLE log = RegisterEventSourceW(nullptr, source.c_str());
  if (log == nullptr) return;
  const std::wstring text = WidenUtf8(EventText(entry));
  LPCWSTR strings[] = {text.c_str()};
  ReportEventW(log, EventType(entry.Outcome), 0, static_cast<DWORD>(EventId(entry.Outcome)), nullptr, 1, 0, strings,
               nullptr);
  DeregisterEventSource(log);
}

}  // namespace pd::launcher
