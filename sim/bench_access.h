// How a bench reaches the files it names and the other processes on it. Run by root, a bench must
// not let another account choose what root reads or writes: its bench file, state file and
// transcript are root's own, opened without following a link, so that a bench in another
// account's folder is refused rather than taken as it is. The "in use" claim of a device is a
// lock file in a folder of the running account's own, which no other account can take first.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "flashtool/i2c/transcript.h"
#include "flashtool/os/files.h"

namespace pd::sim {

// Whether the files of a bench must be the running account's own (run by root on POSIX).
bool BenchFilesMustBeOwn();

// What a regular file of the bench holds, at most `maxBytes` (a caller that refuses larger files
// asks for one byte more), opened once and checked on the open file to be the running account's
// own; a link is followed only when it is the account's own, in a folder no other account can
// put another in (/dev/fd/3). Nothing, with the reason ("a link", "another account's file (user
// id 1000)", a system reason), when it is missing, no regular file, a
// link or another account's.
std::optional<std::string> ReadOwnFile(const std::filesystem::path& file, std::size_t maxBytes, std::string& reason);

// Whether there is anything under the name (a link counts, whatever it leads to).
bool AnythingAt(const std::filesystem::path& file);

// Replaces the bytes of a regular file of the account's own (or a new one), opened once (a link
// as ReadOwnFile). False otherwise, with the reason when the file was refused (empty when the
// system failed).
bool WriteOwnFile(const std::filesystem::path& file, std::string_view bytes, std::string& reason);

// The transcript file, opened for appending (a link as ReadOwnFile), and checked to be the
// account's own (a FIFO a test reads counts, if it is the account's). Null, with the reason.
std::unique_ptr<TranscriptFile> OpenOwnTranscript(const std::filesystem::path& file, std::string& reason);

// The claim on a device of the bench in `folder` (`what` names it), or null when another process
// holds it. A system that cannot make the lock at all gives one that holds nothing.
std::shared_ptr<void> ClaimDevice(const WorkingFolder& folder, const std::string& what);

}  // namespace pd::sim
