// Folders of this account's own, closed to every other: made when missing, opened without
// following a link and checked through the descriptor, from a folder down one level at a time
// (a simulated PC's places) or at their last level (the PC's own places).
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace pd::launcher {

// The system's text for an errno value.
std::string Reason(int error);

// Writes all the bytes (a write cut short is continued); false with errno set when it fails.
bool WriteAll(int fd, std::span<const unsigned char> bytes);

// Whether the folder (open as `fd`) is this account's own and closed to every other: owned by the
// effective user and writable by nobody else. The reason when it is not.
std::optional<std::string> NotOwnFolder(int fd, const std::filesystem::path& path);

// Opens the folder, making it and the folders missing on the way to it (0755), and checks that it
// is this account's own, closed to every other (a link under its name is refused, not followed).
// -1, with the reason, when it cannot be made or is not.
int OpenOwnFolder(const std::filesystem::path& path, std::string& reason);

// Opens a simulated PC's folder (absolute, made when missing): its own and closed to others, no
// folder above it that lets another account put something in its place, and neither the root of
// the file system nor a folder that holds the machine's own places.
int OpenPcFolder(const std::filesystem::path& pc, std::string& reason);

// Opens `relative` below the folder `from` (open, checked), one level at a time by descriptor:
// each level made when missing (0755), opened without following a link, and checked to be this
// account's own, closed to others. `base` names `from` in reasons. -1, with the reason, when a
// level cannot be made or is not.
int OpenOwnFoldersBelow(int from, const std::filesystem::path& base, const std::filesystem::path& relative,
                        std::string& reason);

}  // namespace pd::launcher
