#include "flashtool/i2c/recording.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

namespace pd {
namespace {

// The reason for a name that leads through a link at its last level.
constexpr const char* kLink = "a link";

bool HasControlCharacter(std::string_view text) {
  for (const unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  return false;
}

// Opens the recording file for appending as every output file of a run that someone else may
// name: its folder resolved once, the file looked up in it without following a link, and only a
// regular file, or a new one (anything else is never opened: opening a device has effects, a
// FIFO waits). Null, with kLink, kNotRegularFile or the system's reason, when it is not opened.
std::shared_ptr<TranscriptFile> OpenRecordingFile(const std::filesystem::path& path, std::string& reason) {
#ifdef _WIN32
  return TranscriptFile::OpenRegular(path, reason);
#else
  const std::string name = path.filename().string();
  if (name.empty() || name == "." || name == "..") {
    reason = kNotRegularFile;
    return nullptr;
  }
  const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int at = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (at < 0) {
    reason = std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  if (::fstatat(at, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    reason = S_ISLNK(st.st_mode) ? kLink : kNotRegularFile;
    ::close(at);
    return nullptr;
  }
  const int fd =
      ::openat(at, name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666);
  const int error = errno;
  ::close(at);
  if (fd < 0) {
    reason = error == ELOOP ? kLink : error == ENXIO ? kNotRegularFile : std::strerror(error);
    return nullptr;
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    reason = kNotRegularFile;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return std::make_shared<TranscriptFile>(OutputFile::FromDescriptor(fd));
#endif
}

}  // namespace

I2cTransferResult RecordingDevice::DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                                              std::span<std::uint8_t> in) {
  // The span a kind does not use is emptied before both the forward and the record, so a plain
  // read logs no outgoing bytes and a plain write has a read count of 0.
  if (kind == I2cTransferKind::Read) out = {};
  if (kind == I2cTransferKind::Write) in = {};
  auto forward = [&] { return inner_->Transfer(kind, out, in); };
  if (!sink_->Active()) return forward();

  TranscriptTransfer t;
  t.Microseconds = clock_.NowMicroseconds();
  t.Kind = kind;
  t.Out.assign(out.begin(), out.end());
  t.ReadCount = in.size();
  try {
    t.Result = forward();
  } catch (const PlatformException& e) {
    t.Threw = true;
    t.Code = e.code();
    t.Message = e.what();
    sink_->Append(FormatTransfer(t));
    throw;
  }
  // Bytes that did not arrive stay out of the record: a write-read of 2 bytes out and 4 in that
  // moved 5 delivered 3, so In gets the first 3 of the buffer.
  const std::size_t delivered = DeliveredBytes(kind, out.size(), in.size(), t.Result.BytesTransferred);
  t.In.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(delivered));
  sink_->Append(FormatTransfer(t));
  return t.Result;
}

void RecordingConsole::Write(Stream stream, std::string_view bytes) {
  inner_.Write(stream, bytes);
  if (bytes.empty() || !sink_->Active()) return;
  TranscriptConsole line;
  line.Microseconds = clock_.NowMicroseconds();
  line.Error = stream == Stream::Err;
  line.Text = bytes;
  if (runStarted_) {
    sink_->Append(FormatConsoleLine(line));
  } else {
    // Formatted now rather than at release, so a held line keeps the time it was printed although
    // it stands after the run line.
    held_.push_back(FormatConsoleLine(line));
  }
}

void RecordingConsole::RunLineWritten() {
  if (runStarted_) return;
  runStarted_ = true;
  for (const std::string& line : held_) sink_->Append(line);
  held_.clear();
}

std::unique_ptr<I2cDevice> RecordingPlatform::FromId(const std::string& id, const I2cConnectionSettings& settings) {
  // Only the run's first opening is the run's: its failure ends the run, after the run line.
  const bool first = !runLineWritten_;
  if (first) {
    // Written before the platform is asked, so that a failed opening has a run line for its own
    // line to follow.
    sink_->Append(FormatRunLine(commandLine_, id, settings));
    runLineWritten_ = true;
    if (console_) console_->RunLineWritten();
  }
  TranscriptOpening failed;
  failed.Microseconds = clock_.NowMicroseconds();
  std::unique_ptr<I2cDevice> device;
  try {
    device = inner_->FromId(id, settings);
  } catch (const PlatformException& e) {
    failed.Threw = true;
    failed.Code = e.code();
    failed.Message = e.what();
    if (first) sink_->Append(FormatOpening(failed));
    throw;
  }
  if (!device) {
    if (first) sink_->Append(FormatOpening(failed));
    return nullptr;
  }
  return std::make_unique<RecordingDevice>(std::move(device), clock_, sink_);
}

std::unique_ptr<I2cPlatform> RunRecording::Wrap(std::unique_ptr<I2cPlatform> platform, Clock& clock,
                                                const WorkingFolder& folder, const char* fileName,
                                                const std::vector<std::string>& commandLine, Console* console) {
  if (!fileName || !*fileName) return platform;
  if (HasControlCharacter(fileName)) {
    // No file a user meant; the name is not repeated, so that the report stays one line.
    refused_ = "its value holds a control character";
    return platform;
  }
  std::string reason;
  std::shared_ptr<TranscriptFile> file = OpenRecordingFile(folder.Resolve(fileName), reason);
  if (!file && (reason == kNotRegularFile || reason == kLink)) {
    // A FIFO (whose opening would wait for a reader), a folder, a device or a link (whose target
    // whoever planted it chose): the run goes on unrecorded, and says so at its end.
    fileName_ = fileName;
    refused_ = reason;
    return platform;
  }
  if (!file) {
    throw wexception(std::string("cannot open the recording file \"") + fileName + "\" that " + kRecordVariable +
                     " names");
  }
  fileName_ = fileName;
  file_ = file;
  if (console) console_ = std::make_unique<RecordingConsole>(*console, clock, file);
  return std::make_unique<RecordingPlatform>(std::move(platform), clock, std::move(file), commandLine, console_.get());
}

void RunRecording::ReportFailure(Console& console) const {
  if (!refused_.empty() && fileName_.empty()) {
    console.Err("Error: %s is refused: %s; the run was not recorded\n", kRecordVariable, refused_.c_str());
    return;
  }
  if (!refused_.empty()) {
    console.Err("Error: cannot write the recording file \"%s\" that %s names: %s; the run was not recorded\n",
                fileName_.c_str(), kRecordVariable, refused_.c_str());
    return;
  }
  if (!file_ || file_->Failure().empty()) return;
  console.Err("Error: cannot write the recording file \"%s\" that %s names: %s; %zu of the run's %zu lines are not in it\n",
              fileName_.c_str(), kRecordVariable, file_->Failure().c_str(), file_->LinesLost(), file_->LinesGiven());
}

}  // namespace pd
