// The PC's log of the package's runs and the wire recordings kept beside it, in a folder the
// platform names (see LauncherSystem::LogFolder). Both platforms keep them the same way.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pd::launcher {

// Appends `block` to the log in `folder`. A log that the block would take past the limit is
// first moved to the older log's name (replacing an older one), and a new log begins. False,
// with the system's reason, when the block could not be written whole.
bool AppendToLog(const std::filesystem::path& folder, std::string_view block, std::string& reason);

// A new, empty file for the recording of the update starting at `utcStamp` (ISO 8601), named by
// it ("pd-update-20261216T185302Z.rec", with "-2", "-3"... should that name be taken), then the
// oldest recordings removed so that the newest kRecordingsKept stay, this one among them.
// Nothing, with the reason, when the file could not be made.
std::optional<std::filesystem::path> NewRecording(const std::filesystem::path& folder, std::string_view utcStamp,
                                                  std::string& reason);

}  // namespace pd::launcher
