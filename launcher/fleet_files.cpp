#include "launcher/fleet_files.h"

#include <algorithm>
#include <system_error>
#include <tuple>
#include <vector>

#include "flashtool/os/files.h"
#include "launcher/package.h"

namespace pd::launcher {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRecordingPrefix = "pd-update-";
constexpr std::string_view kRecordingSuffix = ".rec";

// A recording's name stamps the time without separators: 20261216T185302Z.
std::string CompactStamp(std::string_view stamp) {
  std::string compact;
  for (char c : stamp)
    if (c != '-' && c != ':') compact += c;
  return compact;
}

bool Digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool IsRecordingName(std::string_view name) {
  if (!name.starts_with(kRecordingPrefix) || !name.ends_with(kRecordingSuffix)) return false;
  name.remove_prefix(kRecordingPrefix.size());
  name.remove_suffix(kRecordingSuffix.size());
  // 20261216T185302Z
  if (name.size() < 16 || !Digits(name.substr(0, 8)) || name[8] != 'T' || !Digits(name.substr(9, 6)) ||
      name[15] != 'Z')
    return false;
  name.remove_prefix(16);
  if (name.empty()) return true;
  // -2, -3 ...: a number of the package's own making, never 0, 1 or with a leading zero.
  return name.size() >= 2 && name[0] == '-' && Digits(name.substr(1)) && name[1] != '0' && name != "-1";
}

bool AppendToLog(const fs::path& folder, std::string_view block, std::string& reason, std::string& rotation) {
  const WorkingFolder files(folder);
  const std::string log(kLogFileName);
  const std::optional<std::uint64_t> size = files.RegularFileSize(log);
  if (size && *size > 0 && *size + block.size() > kLogLimit) {
    const std::string older(kOlderLogFileName);
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(folder / older, ec))) {
      rotation = "Cannot move the log to \"" + (folder / older).string() + "\": it is a folder";
    } else {
      fs::rename(folder / log, folder / older, ec);
      if (ec) rotation = "Cannot move the log to \"" + (folder / older).string() + "\": " + ec.message();
    }
  }
  OutputFile file = files.OpenForAppending(log, reason);
  if (!file.IsOpen()) return false;
  if (!file.AppendWhole(block, reason)) return false;
  return file.Close(reason);
}

std::optional<fs::path> NewRecording(const fs::path& folder, std::string_view utcStamp, std::string& reason) {
  const WorkingFolder files(folder);
  const std::string base = std::string(kRecordingPrefix) + CompactStamp(utcStamp);
  std::optional<std::string> made;
  // Only one run of the package works at a time (the run lock), and the folder is the
  // administrators' alone: a name found free stays free until it is made here.
  for (int n = 1; n < 100 && !made; ++n) {
    const std::string name = base + (n == 1 ? std::string() : "-" + std::to_string(n)) + std::string(kRecordingSuffix);
    if (files.Exists(name)) continue;
    OutputFile file = files.OpenForAppending(name, reason);
    if (!file.IsOpen() || !file.Close(reason)) return std::nullopt;
    made = name;
  }
  if (!made) {
    reason = "every name for this run's recording is taken";
    return std::nullopt;
  }

  // The others, newest first by their files' times (a name's stamp may come from a clock that
  // was wrong); only files of the package's own naming are ever removed.
  std::vector<std::tuple<fs::file_time_type, std::string>> others;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    if (name == *made || !IsRecordingName(name) || !it->is_regular_file(kind)) continue;
    const fs::file_time_type time = fs::last_write_time(it->path(), kind);
    if (!kind) others.emplace_back(time, name);
  }
  std::sort(others.begin(), others.end(), std::greater<>());
  for (std::size_t i = kRecordingsKept - 1; i < others.size(); ++i) fs::remove(folder / std::get<1>(others[i]), ec);
  return folder / *made;
}

}  // namespace pd::launcher
