#include "flashtool/i2c/recording.h"

namespace pd {

I2cTransferResult RecordingDevice::DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                                              std::span<std::uint8_t> in) {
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
  const std::size_t delivered = DeliveredBytes(kind, out.size(), in.size(), t.Result.BytesTransferred);
  t.In.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(delivered));
  sink_->Append(FormatTransfer(t));
  return t.Result;
}

std::unique_ptr<I2cDevice> RecordingPlatform::FromId(const std::string& id, const I2cConnectionSettings& settings) {
  if (!runLineWritten_) {
    sink_->Append(FormatRunLine(commandLine_, id, settings));
    runLineWritten_ = true;
  }
  std::unique_ptr<I2cDevice> device = inner_->FromId(id, settings);
  if (!device) return nullptr;
  return std::make_unique<RecordingDevice>(std::move(device), clock_, sink_);
}

std::unique_ptr<I2cPlatform> RecordWhenAsked(std::unique_ptr<I2cPlatform> platform, Clock& clock,
                                             const WorkingFolder& folder, const char* fileName,
                                             const std::vector<std::string>& commandLine) {
  if (!fileName || !*fileName) return platform;
  std::shared_ptr<TranscriptFile> file = TranscriptFile::Open(folder.Resolve(fileName));
  if (!file) {
    throw wexception(std::string("cannot open the recording file \"") + fileName + "\" that " + kRecordVariable +
                     " names");
  }
  return std::make_unique<RecordingPlatform>(std::move(platform), clock, std::move(file), commandLine);
}

}  // namespace pd
