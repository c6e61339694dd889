// What every platform's system does alike: the clock's text and the record's file form.
#include "launcher/system.h"

#include <ctime>

namespace pd::launcher {

std::string LauncherSystem::UtcNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  ::gmtime_s(&utc, &now);
#else
  ::gmtime_r(&now, &utc);
#endif
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

std::string LauncherSystem::RecordText(const UpdateRecord& record) {
  return "FirmwareVersion=" + record.FirmwareVersion + "\nUpdatedAt=" + record.UpdatedAt +
         "\nPackageVersion=" + record.PackageVersion + "\n";
}

}  // namespace pd::launcher
