// The PC's model and the system's log on POSIX: the model from the kernel's copy of the firmware
// tables (/sys/class/dmi/id), the entry one syslog line of the ident "pd-update".
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <fstream>

#include "launcher/posix/system.h"

namespace pd::launcher {
namespace {

// A value of the firmware tables: the first line of its file (the kernel gives one short line),
// without the blanks around it; nothing when the file cannot be read.
std::optional<std::string> DmiValue(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  char buffer[256];
  in.read(buffer, sizeof buffer);
  if (in.bad()) return std::nullopt;
  const std::string_view text(buffer, static_cast<std::size_t>(in.gcount()));
  return TrimmedValue(text.substr(0, text.find('\n')));
}

int Priority(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::Confirmed: return LOG_NOTICE;
    case RunOutcome::NotConfirmed: return LOG_WARNING;
    case RunOutcome::Failed: return LOG_ERR;
    case RunOutcome::NotForThisPc: return LOG_INFO;
    case RunOutcome::Refused: return LOG_WARNING;
  }
  return LOG_ERR;
}

}  // namespace

std::optional<PcModel> PosixSystem::ReadPcModel(std::string& reason) {
  PcModel model;
  if (places_.SimulatedModel) {
    model = *places_.SimulatedModel;
  } else {
    model.ProductName = DmiValue(places_.DmiFolder / "product_name").value_or("");
    model.Sku = DmiValue(places_.DmiFolder / "product_sku").value_or("");
  }
  if (TrimmedValue(model.ProductName).empty() && TrimmedValue(model.Sku).empty()) {
    reason = places_.SimulatedModel ? "the simulated PC's bench names no model and no SKU"
                                    : places_.DmiFolder.string() + " gives no product name and no SKU";
    return std::nullopt;
  }
  return model;
}

void PosixSystem::WriteSystemLog(const SystemLogEntry& entry) {
  // A simulated PC's runs never reach the machine's log, also when it has no folder of its own;
  // its own log is written only once its lock is held (a refused lock says its places are not
  // to be trusted).
  if (places_.Simulated || !places_.SystemLogFile.empty()) {
    if (places_.SystemLogFile.empty() || lock_ < 0) return;
    // Through the PC's folders as the other places are: walked by descriptor, no link followed.
    std::string reason;
    const int folder = OpenPlaceFolder(places_.SystemLogFile.parent_path(), reason);
    if (folder < 0) return;
    const int file = ::openat(folder, places_.SystemLogFile.filename().c_str(),
                              O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    ::close(folder);
    if (file < 0) return;
    const std::string line = SimulatedSystemLogLine(UtcNow(), entry);
    [[maybe_unused]] const ssize_t written = ::write(file, line.data(), line.size());
    ::close(file);
    return;
  }
  static const std::string ident(kSystemLogSource);
  ::openlog(ident.c_str(), LOG_PID, LOG_USER);
  ::syslog(Priority(entry.Outcome), "%s", OneLineText(entry).c_str());
  ::closelog();
}

}  // namespace pd::launcher
