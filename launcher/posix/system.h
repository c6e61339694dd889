// The launcher's system on POSIX: payloads linked into the executable, files written with the
// descriptor calls relative to one folder, the flash tool started from the file it was written
// to with fork and fexecve.
#pragma once

#include <filesystem>
#include <span>

#include "launcher/posix/linked_payloads.h"
#include "launcher/run.h"

namespace pd::launcher {

class PosixSystem final : public LauncherSystem {
 public:
  // Works in `folder`, or in the current directory when it is empty. Throws std::system_error
  // when the folder cannot be opened.
  explicit PosixSystem(std::span<const LinkedPayload> payloads, const std::filesystem::path& folder = {});
  ~PosixSystem() override;
  PosixSystem(const PosixSystem&) = delete;
  PosixSystem& operator=(const PosixSystem&) = delete;

  std::optional<std::span<const unsigned char>> FindPayload(std::string_view type, std::string_view name) override;
  bool WritePayload(std::string_view fileName, std::span<const unsigned char> bytes, bool program,
                    std::string& reason) override;
  Start StartAndWait(std::string_view commandLine, std::string& reason) override;
  std::optional<std::string> ReadSmallFile(std::string_view fileName) override;
  void Remove(std::string_view fileName) override;

 private:
  std::span<const LinkedPayload> payloads_;
  int folder_;       // AT_FDCWD, or an open descriptor of the folder
  int program_ = -1;  // read-only descriptor of the program last written
};

}  // namespace pd::launcher
