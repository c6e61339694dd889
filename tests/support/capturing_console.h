// A console that keeps what is written and reads its input from a string.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "flashtool/os/console.h"

namespace pd {

class CapturingConsole final : public Console {
 public:
  explicit CapturingConsole(std::string input = {}) : input_(std::move(input)) {}
  void Write(Stream stream, std::string_view bytes) override;
  bool ReadLine(std::string& line, std::size_t maxLength) override;
  bool InputFailed() override { return false; }

  std::string out;
  std::string err;
  // Both streams in the order written, for checks of interleaving.
  std::string both;

 private:
  std::string input_;
  std::size_t inputPos_ = 0;
};

}  // namespace pd
