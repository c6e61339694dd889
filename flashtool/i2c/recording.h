// Recording: a decorator of the I2C platform that writes every transfer of a run into a
// transcript (see transcript.h), whatever the backend underneath. The simulated bus logs its
// traffic through the same decorator.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "flashtool/i2c/i2c.h"
#include "flashtool/i2c/transcript.h"
#include "flashtool/os/clock.h"
#include "flashtool/os/console.h"
#include "flashtool/os/files.h"

namespace pd {

// The environment variable that asks the flash tool to record its transfers: it names the file
// the transcript is appended to, relative to the current directory.
constexpr const char* kRecordVariable = "KVOZEROVU_RECORD";

// One device, its transfers written to `sink` as they complete: stamped with `clock` when they
// start, a failed platform call as its own line before it travels on. The clock must outlive the
// device.
class RecordingDevice final : public I2cDevice {
 public:
  // Shows the wrapped device's controller id and connection settings as its own.
  RecordingDevice(std::unique_ptr<I2cDevice> inner, Clock& clock, std::shared_ptr<TranscriptSink> sink)
      : I2cDevice(inner->DeviceId(), inner->ConnectionSettings()),
        inner_(std::move(inner)),
        clock_(clock),
        sink_(std::move(sink)) {}

 private:
  I2cTransferResult DoTransfer(I2cTransferKind kind, std::span<const std::uint8_t> out,
                               std::span<std::uint8_t> in) override;

  std::unique_ptr<I2cDevice> inner_;
  Clock& clock_;
  std::shared_ptr<TranscriptSink> sink_;
};

// The tool's console, its text copied into the recording as console lines (see transcript.h)
// while everything reaches the console underneath unchanged: the same bytes, the same streams,
// and the console's own look at what it writes to (a terminal or not). Text printed before the
// run line is written is held, and follows the run line; a run that never writes one records
// none of it.
class RecordingConsole final : public Console {
 public:
  RecordingConsole(Console& inner, Clock& clock, std::shared_ptr<TranscriptSink> sink)
      : inner_(inner), clock_(clock), sink_(std::move(sink)) {}

  void Write(Stream stream, std::string_view bytes) override;
  bool ReadLine(std::string& line, std::size_t maxLength) override { return inner_.ReadLine(line, maxLength); }
  bool InputFailed() override { return inner_.InputFailed(); }
  // The run line is written: the text held until now follows it, and later text goes as printed.
  void RunLineWritten();

 private:
  Console& inner_;
  Clock& clock_;
  std::shared_ptr<TranscriptSink> sink_;
  bool runStarted_ = false;
  std::vector<std::string> held_;
};

// A platform whose devices record. The first opening of the run writes the run line: the tool's
// command line and the controller, address and speed it opens; when that opening fails (no
// device, or the platform call raises), the next line says so.
class RecordingPlatform final : public I2cPlatform {
 public:
  // `console`, when given, is told when the run line is written; it must outlive the platform.
  RecordingPlatform(std::unique_ptr<I2cPlatform> inner, Clock& clock, std::shared_ptr<TranscriptSink> sink,
                    std::vector<std::string> commandLine, RecordingConsole* console = nullptr)
      : inner_(std::move(inner)),
        clock_(clock),
        sink_(std::move(sink)),
        commandLine_(std::move(commandLine)),
        console_(console) {}

  std::vector<I2cControllerInfo> FindAll(const std::optional<std::string>& friendlyName) override {
    return inner_->FindAll(friendlyName);
  }
  std::vector<I2cControllerInfo> ListAll() override { return inner_->ListAll(); }
  std::unique_ptr<I2cDevice> FromId(const std::string& id, const I2cConnectionSettings& settings) override;
  std::string HolderOf(const std::string& id, std::uint32_t slaveAddress) override {
    return inner_->HolderOf(id, slaveAddress);
  }

 private:
  std::unique_ptr<I2cPlatform> inner_;
  Clock& clock_;
  std::shared_ptr<TranscriptSink> sink_;
  std::vector<std::string> commandLine_;
  RecordingConsole* console_;
  bool runLineWritten_ = false;
};

// The recording of one run of the tool, when the environment asks for one.
class RunRecording {
 public:
  // The platform as the run uses it: unchanged when `fileName` (the record variable's value) is
  // null or empty, else recording into that file, appended to. Only a regular file, or a new one,
  // is recorded into, looked up once in its folder without following a link: a FIFO, a folder, a
  // device or a link under the name, and a name holding a control character, leave the platform
  // unchanged, unopened, and ReportFailure says so. Raises wexception when the file cannot be opened (a missing folder, no
  // write access), before anything reaches the bus.
  // What the run prints is recorded too when `console` is given: PrintsOn() is then the console
  // the run prints on (the given one while nothing is recorded), alive as long as this object.
  std::unique_ptr<I2cPlatform> Wrap(std::unique_ptr<I2cPlatform> platform, Clock& clock, const WorkingFolder& folder,
                                    const char* fileName, const std::vector<std::string>& commandLine,
                                    Console* console = nullptr);
  Console& PrintsOn(Console& given) { return console_ ? *console_ : given; }
  // At the end of the run: when lines could not be written, or the name stood for no regular
  // file, one "Error: " line on the standard error stream naming the file and the reason. The run's exit code stays what it was: the
  // recording watches the run, it is not part of its outcome.
  void ReportFailure(Console& console) const;

 private:
  std::string fileName_;
  std::shared_ptr<TranscriptFile> file_;
  std::string refused_;  // why the name was not recorded into, when it stood for no regular file
  std::unique_ptr<RecordingConsole> console_;
};

}  // namespace pd
