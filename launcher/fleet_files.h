// The PC's log of the package's runs and the wire recordings kept beside it, in a folder the
// platform names (see LauncherSystem::LogFolder). Both platforms keep them the same way, through
// the flash tool's own file calls (regular files only, a line written whole or cut off again).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pd::launcher {

// Appends `block` to the log in `folder`. A log that the block would take past the limit is
// first moved to the older log's name (replacing an older one), and a new log begins; when that
// move fails, the block still goes into the log as it is, and `rotation` says which file failed
// and why. False, with the reason, when the block could not be written whole (the log then holds
// whole blocks only).
bool AppendToLog(const std::filesystem::path& folder, std::string_view block, std::string& reason,
                 std::string& rotation);

// Whether a file name is one of the package's recordings: "pd-update-20261216T185302Z.rec", or
// with "-2", "-3"... before ".rec".
bool IsRecordingName(std::string_view name);

// A new, empty file for the recording of the update starting at `utcStamp` (ISO 8601), named by
// it ("pd-update-20261216T185302Z.rec", with "-2", "-3"... should that name be taken), then the
// package's older recordings removed by their files' own times, so that this one and the newest
// kRecordingsKept - 1 others stay. Nothing, with the reason, when the file could not be made.
std::optional<std::filesystem::path> NewRecording(const std::filesystem::path& folder, std::string_view utcStamp,
                                                  std::string& reason);

}  // namespace pd::launcher
