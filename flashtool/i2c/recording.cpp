/*
 * Wraps an I2C platform, its devices and the tool's console so that what a run sends, receives and
 * prints also lands as lines in one shared transcript sink. RunRecording::Wrap opens the file and
 * builds the wrappers; the first FromId writes the run line and releases the console text held
 * back until then; from there on, transfers and prints append as they happen. ReportFailure reads
 * the file's loss counters, so it belongs after the last append of the run.
 */
#include "flashtool/i2c/recording.h"

namespace pd {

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
  std::string reason;
  std::shared_ptr<TranscriptFile> file = TranscriptFile::OpenRegular(folder.Resolve(fileName), reason);
  if (!file && reason == kNotRegularFile) {
    // A FIFO (whose opening would wait for a reader), a folder or a device: the run goes on
    // unrecorded, and says so at its end.
    fileName_ = fileName;
    refused_ = reason;
    return platform;
  }
  if (!file) {
    throw wexception(std::string("cannot open the recording file \"") + fileName + "\" that " + kRecordVariable +
                     " names");
  }
  fileName_ = fileName;
  // Shared with the wrappers: ReportFailure can still read the counters once the platform is gone.
  // The copy must precede the move of `file` below.
  file_ = file;
  if (console) console_ = std::make_unique<RecordingConsole>(*console, clock, file);
  return std::make_unique<RecordingPlatform>(std::move(platform), clock, std::move(file), commandLine, console_.get());
}

void RunRecording::ReportFailure(Console& console) const {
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
