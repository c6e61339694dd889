// i2c-sim.ini: the text of a bench description read into a BenchLayout.
#include <cctype>
#include <charconv>
#include <map>

#include "sim/bench.h"
#include "sim/bench_words.h"
#include "sim/replay.h"

namespace pd::sim {
namespace {

// Also removes the carriage return that a file with CRLF line ends leaves on each line. The casts
// to unsigned char matter because std::isspace is undefined for negative values, which bytes of
// UTF-8 text can be. Text of blanks alone gives an empty string.
std::string Trim(std::string_view s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

// A comment starts with ; or # at the start of the line or after a blank, so values such as
// device ids may hold those characters.
std::string StripComment(std::string_view line) {
  for (std::size_t i = 0; i < line.size(); ++i) {
    // In "id = USB#1 # left port" the first # follows a letter and stays, while the second follows
    // a blank and starts the comment.
    if ((line[i] == ';' || line[i] == '#') && (i == 0 || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
      return std::string(line.substr(0, i));
    }
  }
  return std::string(line);
}

// Works on its own copy, so callers keep the original spelling for their messages.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Reads a bench file line by line into layout_. Headers open a section and append to the layout;
// the key methods then fill in the last controller or device appended. Checks that need the whole
// file wait for Finish, because sections and keys may come in any order. Any problem ends the
// parse with a BenchError.
class Parser {
 public:
  Parser(const std::string& fileName, const WorkingFolder& folder) : fileName_(fileName), folder_(folder) {}

  BenchLayout Parse(std::string_view text);

 private:
  enum class Section { None, Sim, Controller, Device };

  // Blames the line being read. As it is declared not to return, callers go on as if the check had
  // passed, and functions with a result may end in it.
  [[noreturn]] void Fail(const std::string& problem) const { FailAt(line_, problem); }
  // For problems found in Finish, when line_ already stands at the end of the text and an earlier
  // line has to be named.
  [[noreturn]] void FailAt(int line, const std::string& problem) const {
    throw BenchError(fileName_ + ", line " + std::to_string(line) + ": " + problem);
  }

  std::uint32_t Number(const std::string& word, const char* what) const;
  std::uint32_t TransferNumber(const std::string& word) const;
  std::vector<std::uint8_t> HexBytes(const std::string& value, std::size_t count, const char* key) const;
  void SectionHeader(const std::string& line);
  void KeyValue(const std::string& line);
  void SimKey(const std::string& key, const std::string& value);
  void ControllerKey(const std::string& key, const std::string& value);
  void DeviceKey(const std::string& key, const std::string& value);
  Fault ParseFault(const std::string& value) const;
  void Once(const std::string& key);
  void Finish();

  // This and folder_ are references to the caller's objects, so a Parser must not outlive the
  // arguments it was made from.
  const std::string& fileName_;
  const WorkingFolder& folder_;
  BenchLayout layout_;
  // Raised before a line is looked at, so the first line is 1 and 0 can stand for "not given" in
  // DeviceLines.
  int line_ = 0;
  Section section_ = Section::None;
  std::string sectionName_;
  std::map<std::string, int> seenKeys_;  // keys of the current section and their lines
  // Controller names and the lines that define them: used to refuse a second definition, and by
  // Finish to find devices on a controller without a section.
  std::map<std::string, int> controllerLines_;
  // Keyed by the address as a number, so 0x40 and 64 on the same controller count as the same
  // device.
  std::map<std::pair<std::string, std::uint32_t>, int> deviceLines_;
  // Per device, for the checks once all its keys are known.
  struct DeviceLines {
    // Lines of the section header and of the image and flash-size keys; 0 means the key was not
    // given.
    int section = 0, image = 0, flashSize = 0;
    std::vector<std::pair<int, std::uint32_t>> stuck;  // line, address
    // Size of the image in force: the built-in one until an image key replaces it.
    std::size_t imageSize = 0;
    int replay = 0;                        // the replay key's line
    std::pair<int, std::string> modelKey;  // the first key of the model: line, key
  };
  // Runs parallel to layout_.Devices, with the same index for the same device. SectionHeader must
  // append to both or Finish pairs a device with another's lines.
  std::vector<DeviceLines> deviceChecks_;
};

// Accepts a word only if the conversion uses all of it and the value fits 32 bits. Signs and
// trailing letters are refused, and a leading zero does not mean octal: 010 is ten. A bare "0x" is
// too short to lose its prefix, so it is read as decimal, stops at the x and fails.
std::uint32_t Parser::Number(const std::string& word, const char* what) const {
  std::string_view digits = word;
  int base = 10;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    Fail(std::string(what) + " must be a number (decimal, or hexadecimal with 0x), not \"" + word + "\"");
  }
  return value;
}

std::uint32_t Parser::TransferNumber(const std::string& word) const {
  const std::uint32_t n = Number(word, "a transfer number");
  if (n == 0) Fail("transfers count from 1, so a transfer number cannot be 0");
  return n;
}

// Each word is one byte of one or two digits, with or without 0x: "0x6D" and "6D" both give 6D,
// but "6D27" is refused rather than split. The prefix is removed by hand because std::from_chars
// does not accept it.
std::vector<std::uint8_t> Parser::HexBytes(const std::string& value, std::size_t count, const char* key) const {
  const std::vector<std::string> words = Words(value, true);
  std::vector<std::uint8_t> bytes;
  for (std::string w : words) {
    if (w.size() > 2 && w[0] == '0' && (w[1] == 'x' || w[1] == 'X')) w = w.substr(2);
    std::uint32_t b = 0;
    const auto [end, ec] = std::from_chars(w.data(), w.data() + w.size(), b, 16);
    if (w.empty() || w.size() > 2 || ec != std::errc() || end != w.data() + w.size()) {
      Fail(std::string(key) + " must be " + std::to_string(count) + " hexadecimal bytes, and \"" + w + "\" is not one");
    }
    bytes.push_back(static_cast<std::uint8_t>(b));
  }
  // DeviceKey copies the whole result into a field of the config, and this count is what bounds
  // that copy.
  if (bytes.size() != count) {
    Fail(std::string(key) + " must be " + std::to_string(count) + " hexadecimal bytes, not " + std::to_string(bytes.size()));
  }
  return bytes;
}

// Expects a trimmed line that starts with [, as Parse passes it. The first ] closes the header, so
// a name cannot contain one. For "[sim]" it stands at index 4, and the three characters from index
// 1 are the content.
void Parser::SectionHeader(const std::string& line) {
  const std::size_t close = line.find(']');
  if (close == std::string::npos) Fail("a section header must end with ]");
  if (!Trim(std::string_view(line).substr(close + 1)).empty()) Fail("unexpected text after the section header");
  const std::vector<std::string> words = Words(std::string_view(line).substr(1, close - 1));
  // Keys are unique within a section, so two devices can each have a chip-id.
  seenKeys_.clear();
  if (words.empty()) Fail("empty section header");
  // The kind is matched without regard to case; names keep the case they are written in.
  const std::string kind = Lower(words[0]);
  if (kind == "sim") {
    if (words.size() != 1) Fail("[sim] takes no name");
    section_ = Section::Sim;
    sectionName_ = "[sim]";
  } else if (kind == "controller") {
    // A friendly name may have blanks in it: its words, one blank between each two.
    if (words.size() < 2) Fail("a controller section is [controller <name>]");
    const std::string name = JoinWords(words, 1, words.size());
    if (auto it = controllerLines_.find(name); it != controllerLines_.end()) {
      Fail("controller \"" + name + "\" is already defined at line " + std::to_string(it->second));
    }
    controllerLines_[name] = line_;
    layout_.Controllers.push_back(ControllerLayout{name, {}, {}});
    section_ = Section::Controller;
    sectionName_ = "[controller " + name + "]";
  } else if (kind == "device") {
    if (words.size() < 3) Fail("a device section is [device <controller> <address>]");
    // The last word is the address and all between it and the kind is the controller's name:
    // "[device I2C 1 0x40]" means address 64 on "I2C 1". Whether that controller exists is left to
    // Finish, as its section may come later.
    const std::string controller = JoinWords(words, 1, words.size() - 1);
    const std::uint32_t address = Number(words.back(), "the device address");
    const auto key = std::make_pair(controller, address);
    if (auto it = deviceLines_.find(key); it != deviceLines_.end()) {
      Fail("this device is already defined at line " + std::to_string(it->second));
    }
    deviceLines_[key] = line_;
    DeviceLayout device;
    device.Controller = controller;
    device.Address = address;
    // Keys change single settings of the default device, so a section without keys describes that
    // device unchanged.
    device.Config = DefaultDeviceConfig();
    layout_.Devices.push_back(std::move(device));
    // The image size is read from the stored element, because the local device has just been moved
    // from.
    deviceChecks_.push_back(DeviceLines{line_, 0, 0, {}, layout_.Devices.back().Config.Image.size(), 0, {}});
    section_ = Section::Device;
    sectionName_ = "[device " + controller + " " + words.back() + "]";
  } else {
    Fail("unknown section [" + words[0] + "]; the sections are [sim], [controller <name>] and [device <controller> <address>]");
  }
}

// Called before the value is looked at. The keys in-use and fault do not call it, which lets them
// repeat and add up.
void Parser::Once(const std::string& key) {
  if (auto it = seenKeys_.find(key); it != seenKeys_.end()) {
    Fail(key + " is already given in " + sectionName_ + " at line " + std::to_string(it->second));
  }
  seenKeys_[key] = line_;
}

void Parser::KeyValue(const std::string& line) {
  // Splits at the first =, so a value may contain more of them: "id = a=b" gives the key "id" and
  // the value "a=b". An empty value is passed on, and the method for the key decides whether to
  // accept it.
  const std::size_t eq = line.find('=');
  if (eq == std::string::npos) Fail("expected \"key = value\" or a [section], not \"" + line + "\"");
  const std::string key = Lower(Trim(std::string_view(line).substr(0, eq)));
  const std::string value = Trim(std::string_view(line).substr(eq + 1));
  if (key.empty()) Fail("a key is missing before =");
  switch (section_) {
    // Fail throws, so this case does not run on into the next.
    case Section::None: Fail("\"" + key + "\" stands before any section");
    case Section::Sim: SimKey(key, value); break;
    case Section::Controller: ControllerKey(key, value); break;
    case Section::Device: DeviceKey(key, value); break;
  }
}

void Parser::SimKey(const std::string& key, const std::string& value) {
  if (key == "clock") {
    Once(key);
    const std::string v = Lower(value);
    if (v == "virtual") layout_.Clock = ClockMode::Virtual;
    else if (v == "real") layout_.Clock = ClockMode::Real;
    else Fail("clock must be virtual or real, not \"" + value + "\"");
  } else if (key == "power") {
    Once(key);
    const std::vector<std::string> w = Words(value);
    const std::string kind = w.empty() ? std::string() : Lower(w[0]);
    // Both words give the same status: connected external power and no battery charge.
    if (w.size() == 1 && (kind == "ac" || kind == "none")) {
      layout_.Power = PowerStatus{PowerStatus::External::Connected, std::nullopt};
    } else if (w.size() == 2 && kind == "battery") {
      const std::uint32_t percent = Number(w[1], "the battery's charge");
      // Number gives an unsigned value, so the upper bound is the one left to check.
      if (percent > 100) Fail("the battery's charge is a percentage, 0 to 100, not " + w[1]);
      layout_.Power = PowerStatus{PowerStatus::External::Absent, percent};
    } else {
      Fail("power must be ac, battery <percent> or none, not \"" + value + "\"");
    }
  } else if (key == "transcript" || key == "state") {
    Once(key);
    if (value.empty()) Fail(key + " needs a file name");
    (key == "transcript" ? layout_.Transcript : layout_.State) = value;
  } else if (key == "pc") {
    Once(key);
    if (value.empty()) Fail("pc needs a folder name");
    layout_.Pc = value;
  } else if (key == "model" || key == "sku") {
    // An empty value is accepted and stored as a present but empty string, which differs from
    // leaving the key out.
    Once(key);
    (key == "model" ? layout_.Model : layout_.Sku) = value;
  } else {
    Fail("unknown key \"" + key + "\" in [sim]; its keys are clock, transcript, state, power, pc, model and sku");
  }
}

void Parser::ControllerKey(const std::string& key, const std::string& value) {
  // The section becomes Controller right after its layout is appended, so the last element is the
  // one this key belongs to.
  ControllerLayout& c = layout_.Controllers.back();
  if (key == "id") {
    Once(key);
    if (value.empty()) Fail("id needs a value");
    c.Id = value;
  } else if (key == "in-use") {
    // May be repeated, and the set merges the lines: 0x20 on one and 32 on another leave a single
    // address.
    for (const std::string& w : Words(value, true)) c.InUse.insert(Number(w, "an in-use address"));
  } else {
    Fail("unknown key \"" + key + "\" in " + sectionName_ + "; its keys are id and in-use");
  }
}

void Parser::DeviceKey(const std::string& key, const std::string& value) {
  DeviceConfig& d = layout_.Devices.back().Config;
  DeviceLines& checks = deviceChecks_.back();
  // Handled and left before modelKey is set, so that replay does not count as a key of the model
  // it excludes.
  if (key == "replay") {
    Once(key);
    if (value.empty()) Fail("replay needs the file of a recorded run");
    // Kind and size before the bytes, from the one opening they are read from, as for an image.
    std::optional<WholeFile> file = folder_.ReadWhole(value, kMaxRecordingSize);
    if (!file) Fail("cannot read the recording \"" + value + "\"");
    if (file->size > kMaxRecordingSize) {
      Fail("the recording \"" + value + "\" (" + std::to_string(file->size) + " bytes) is larger than " +
           std::to_string(kMaxRecordingSize >> 20) + " MB, more than any run records");
    }
    // Turned into a BenchError, the type ParseBench promises, with the line of the replay key put
    // in front of the recording's own message.
    try {
      layout_.Devices.back().Replay = std::make_shared<const Recording>(ParseRecording(std::move(file->bytes), value));
    } catch (const RecordingError& e) {
      Fail("the recording " + value + ", " + e.what());
    }
    checks.replay = line_;
    return;
  }
  // Keeps the first key that describes the model, for Finish to name if the section has a replay
  // key too.
  if (!checks.modelKey.first) checks.modelKey = {line_, key};
  if (key == "chip-id") {
    Once(key);
    const auto b = HexBytes(value, 4, "chip-id");
    std::copy(b.begin(), b.end(), d.ChipId.begin());
  } else if (key == "redriver") {
    Once(key);
    const auto b = HexBytes(value, 6, "redriver");
    std::copy(b.begin(), b.end(), d.Redriver.begin());
  } else if (key == "flash-size") {
    Once(key);
    d.FlashSize = Number(value, "flash-size");
    // Zero needs its own test, since it is a multiple of 256 as well.
    if (d.FlashSize == 0 || d.FlashSize % 256 != 0) Fail("flash-size must be a positive multiple of 256 bytes");
    if (d.FlashSize > kMaxSimFlashSize) {
      Fail("flash-size must be at most " + std::to_string(kMaxSimFlashSize >> 20) + " MB (" + std::to_string(kMaxSimFlashSize) +
           " bytes), the most the flash addressing reaches");
    }
    // Not compared with the image here, because an image key may still follow in this section.
    checks.flashSize = line_;
  } else if (key == "image") {
    Once(key);
    if (value.empty()) Fail("image needs a file name");
    // Kind and size before the bytes, from the one opening they are read from: a FIFO or a device
    // is not read, nor a file no flash holds.
    const std::optional<WholeFile> file = folder_.ReadWhole(value, kMaxSimFlashSize);
    if (!file) Fail("cannot read the image file \"" + value + "\"");
    if (file->size > kMaxSimFlashSize) {
      Fail("the image file (" + std::to_string(file->size) + " bytes) is larger than " +
           std::to_string(kMaxSimFlashSize >> 20) + " MB, the most a flash holds");
    }
    d.Image.assign(file->bytes.begin(), file->bytes.end());
    checks.image = line_;
    checks.imageSize = d.Image.size();
  } else if (key == "handover-polls") {
    Once(key);
    d.HandoverPolls = Number(value, "handover-polls");
  } else if (key == "restart-ms") {
    Once(key);
    d.RestartMs = Number(value, "restart-ms");
  } else if (key == "erase-ms") {
    Once(key);
    d.EraseMs = Number(value, "erase-ms");
  } else if (key == "fault") {
    const Fault f = ParseFault(value);
    // The address is checked in Finish, once the flash size is settled.
    if (f.Kind == FaultKind::StuckBits) checks.stuck.emplace_back(line_, f.Address);
    // Faults add up in the order of their lines.
    d.Faults.push_back(f);
  } else {
    Fail("unknown key \"" + key + "\" in " + sectionName_ +
         "; its keys are chip-id, flash-size, image, redriver, handover-polls, restart-ms, erase-ms and fault, or replay "
         "alone");
  }
}

// Turns one fault value into a Fault. Keywords are matched in any case, and the word count must
// fit the form exactly, so a stray word is refused rather than ignored. A refusal quotes the
// expected form where there is one.
Fault Parser::ParseFault(const std::string& value) const {
  const std::vector<std::string> w = Words(value);
  if (w.empty()) Fail("fault needs a kind: nack, partial, stretch, unknown, throw, not-ready, erase-stuck, stuck-bits, no-handover, no-restart, stale-version or power-loss");
  const std::string kind = Lower(w[0]);
  auto expectWords = [&](std::size_t n, const char* form) {
    if (w.size() != n) Fail(std::string("write this fault as \"") + form + "\"");
  };
  // The trigger of a transfer fault: at <n>, from <n> or always, starting at word i.
  auto trigger = [&](std::size_t i, Fault f, const char* form) {
    // i is the index of the trigger's first word: 1 after a plain kind, 2 after the byte count of
    // partial. For "partial 3 from 5", i is 2 and four words are needed, giving Bytes 3, When From
    // and N 5.
    if (w.size() == i + 1 && Lower(w[i]) == "always") {
      f.When = FaultWhen::Always;
      return f;
    }
    if (w.size() == i + 2 && (Lower(w[i]) == "at" || Lower(w[i]) == "from")) {
      f.When = Lower(w[i]) == "at" ? FaultWhen::At : FaultWhen::From;
      f.N = TransferNumber(w[i + 1]);
      return f;
    }
    Fail(std::string("write this fault as \"") + form + "\"");
  };
  if (kind == "nack") return trigger(1, Fault::Simple(FaultKind::Nack), "nack at <n>|from <n>|always");
  if (kind == "stretch") return trigger(1, Fault::Simple(FaultKind::Stretch), "stretch at <n>|from <n>|always");
  if (kind == "unknown") return trigger(1, Fault::Simple(FaultKind::Unknown), "unknown at <n>|from <n>|always");
  if (kind == "throw") return trigger(1, Fault::Simple(FaultKind::Throw), "throw at <n>|from <n>|always");
  if (kind == "partial") {
    // Guards the reading of w[1]; trigger checks the words after it.
    if (w.size() < 2) Fail("write this fault as \"partial <bytes> at <n>|from <n>|always\"");
    Fault f = Fault::Simple(FaultKind::Partial);
    f.Bytes = Number(w[1], "the byte count of partial");
    return trigger(2, f, "partial <bytes> at <n>|from <n>|always");
  }
  if (kind == "not-ready") {
    expectWords(2, "not-ready <k>");
    const std::uint32_t k = Number(w[1], "the status read of not-ready");
    if (k == 0) Fail("not-ready counts write-enable status reads from 1, so k cannot be 0");
    return Fault::NotReadyAt(k);
  }
  if (kind == "stuck-bits") {
    expectWords(3, "stuck-bits <address> <mask>");
    const std::uint32_t address = Number(w[1], "the address of stuck-bits");
    const std::uint32_t mask = Number(w[2], "the mask of stuck-bits");
    // Must come before the cast to one byte, which would turn 0x101 into 0x01 without a word.
    if (mask > 0xFF) Fail("the mask of stuck-bits is one byte (0x00 to 0xFF)");
    return Fault::Stuck(address, static_cast<std::uint8_t>(mask));
  }
  if (kind == "power-loss") {
    // Takes "at" alone; from and always, which trigger would accept, are refused.
    if (w.size() != 3 || Lower(w[1]) != "at") Fail("write this fault as \"power-loss at <n>\"");
    return Fault::PowerLossAt(TransferNumber(w[2]));
  }
  if (kind == "erase-stuck") {
    expectWords(1, "erase-stuck");
    return Fault::Simple(FaultKind::EraseStuck);
  }
  if (kind == "no-handover") {
    expectWords(1, "no-handover");
    return Fault::Simple(FaultKind::NoHandover);
  }
  if (kind == "no-restart") {
    expectWords(1, "no-restart");
    return Fault::Simple(FaultKind::NoRestart);
  }
  if (kind == "stale-version") {
    expectWords(1, "stale-version");
    return Fault::Simple(FaultKind::StaleVersion);
  }
  Fail("unknown fault \"" + w[0] + "\"; the faults are nack, partial, stretch, unknown, throw, not-ready, erase-stuck, stuck-bits, no-handover, no-restart, stale-version and power-loss");
}

// Checks what depends on several lines, after the last one has been read. Devices are taken in
// file order and the first problem throws.
void Parser::Finish() {
  for (std::size_t i = 0; i < layout_.Devices.size(); ++i) {
    const DeviceLayout& d = layout_.Devices[i];
    const DeviceLines& checks = deviceChecks_[i];
    if (!controllerLines_.count(d.Controller)) {
      FailAt(checks.section, "the device is on controller \"" + d.Controller + "\", which has no [controller " + d.Controller + "] section");
    }
    if (checks.replay && checks.modelKey.first) {
      FailAt(std::max(checks.replay, checks.modelKey.first),
             "a recorded run answers in place of the model, so " + checks.modelKey.second + " cannot stand beside replay");
    }
    if (checks.imageSize > d.Config.FlashSize) {
      const std::string what = checks.image ? "the image file" : "the built-in image";
      // Without an image key, the built-in 54,321 bytes can be too large only for a flash made
      // smaller than the default 64 KB, so the flash-size line is then set. For example,
      // flash-size = 32768 alone is reported at that key.
      FailAt(checks.image ? checks.image : checks.flashSize,
             what + " (" + std::to_string(checks.imageSize) + " bytes) is larger than the flash (" +
                 std::to_string(d.Config.FlashSize) + " bytes)");
    }
    for (const auto& [line, address] : checks.stuck) {
      // Addresses count from 0, so the last one allowed is the flash size less one: 0xFFFF for 64
      // KB.
      if (address >= d.Config.FlashSize) FailAt(line, "the address of stuck-bits lies beyond the flash");
    }
  }
}

BenchLayout Parser::Parse(std::string_view text) {
  std::size_t pos = 0;
  // With <=, empty text still passes once through the loop as a blank line. Setting pos to end + 1
  // ends the loop after a last line without a newline; a final newline just adds one more blank
  // line, which is skipped.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    ++line_;
    // Looks at the raw line, so a NUL inside a comment is refused as well.
    if (text.substr(pos, end - pos).find('\0') != std::string_view::npos) {
      // Quoting such a line would cut the message short at its first NUL.
      Fail("holds a NUL byte; save the file as plain text (ASCII or UTF-8), not UTF-16");
    }
    // The comment goes first, so that the blanks in front of it are trimmed too.
    const std::string line = Trim(StripComment(text.substr(pos, end - pos)));
    pos = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') SectionHeader(line);
    else KeyValue(line);
  }
  Finish();
  // A member is not moved on return by itself, hence the std::move. It empties the layout, so a
  // Parser serves for one Parse.
  return std::move(layout_);
}
}  // namespace

BenchLayout ParseBench(std::string_view text, const std::string& fileName, const WorkingFolder& folder) {
  // The temporary Parser ends with this statement, within the lifetime of the arguments it refers
  // to.
  return Parser(fileName, folder).Parse(text);
}

}  // namespace pd::sim
