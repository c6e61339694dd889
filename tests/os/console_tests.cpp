/*
 * Checks how console bytes are divided into well-formed UTF-8 and stray bytes, and how the
 * progress mark 0xDB becomes a block character. The first two tests call the functions directly
 * with tables of byte strings; the last one starts the tool as a process and compares its exit
 * code and captured streams. The tests share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashtool/os/console.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace pd {
namespace {

using Runs = std::vector<std::pair<bool, std::string>>;

// Copies each run into an owned pair, so one comparison covers the number of runs, their order,
// their kind and their bytes.
Runs Split(std::string_view bytes) {
  Runs runs;
  for (const ConsoleTextRun& run : SplitUtf8Runs(bytes)) runs.emplace_back(run.Utf8, std::string(run.Bytes));
  return runs;
}

TEST(SplitUtf8Runs, KeepsProgressMarksApartFromText) {
  struct Case {
    const char* name;
    std::string bytes;
    Runs expected;
  };
  // Neighbouring bytes of one kind form a single run: two marks give one entry, and the ill-formed
  // pair 0xC0 0xAF stays together. Empty input gives no runs, not one empty run.
  const std::vector<Case> cases = {
      {"empty", "", {}},
      {"ascii", "Erase All OK!\n", {{true, "Erase All OK!\n"}}},
      {"marks between text", "Programming:\xDB\xDB\n", {{true, "Programming:"}, {false, "\xDB\xDB"}, {true, "\n"}}},
      {"mark at the end", "Verify     :\xDB", {{true, "Verify     :"}, {false, "\xDB"}}},
      {"two-byte letter", "caf\xC3\xA9.bin", {{true, "caf\xC3\xA9.bin"}}},
      {"three and four bytes", "\xE2\x96\x88\xF0\x9F\x98\x80", {{true, "\xE2\x96\x88\xF0\x9F\x98\x80"}}},
      // 0xDB followed by a continuation byte is a well-formed letter (U+06C0), not a mark.
      {"mark before a continuation byte", "\xDB\x80", {{true, "\xDB\x80"}}},
      {"overlong slash", "a\xC0\xAF", {{true, "a"}, {false, "\xC0\xAF"}}},
      {"surrogate", "\xED\xA0\x80z", {{false, "\xED\xA0\x80"}, {true, "z"}}},
      {"above U+10FFFF", "\xF4\x90\x80\x80", {{false, "\xF4\x90\x80\x80"}}},
      {"cut-off sequence", "x\xE2\x96", {{true, "x"}, {false, "\xE2\x96"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Split(c.bytes), c.expected) << c.name;
  }
}

// The text can grow, since one mark byte becomes three: FF DB C0 comes out as the five bytes FF E2
// 96 88 C0.
TEST(MarksAsFullBlocks, TurnsOnlyLoneMarkBytesIntoTheBlock) {
  const struct {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"text alone", "Programming:\n", "Programming:\n"},
      {"marks between text", "Verify     :\xDB\xDB\n", "Verify     :\xE2\x96\x88\xE2\x96\x88\n"},
      {"a block already", "\xE2\x96\x88", "\xE2\x96\x88"},
      {"a letter that starts with DB", "\xDB\x80", "\xDB\x80"},
      {"other stray bytes", "\xFF\xDB\xC0", "\xFF\xE2\x96\x88\xC0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MarksAsFullBlocks(c.bytes), c.expected) << c.name;
  }
}

TEST(StdConsole, RedirectedStreamsGetTheBytesUnchanged) {
  // The flash tool's refusal of a slave address echoes the argument: UTF-8 from the command
  // line comes back as the same bytes, and the line ends in LF alone on every system.
  test::TempDir dir;
  test::ProcessResult result = test::RunProcess(PD_TOOL_SIM_EXE, {"0x4\xC3\xA9"}, dir.path());
  EXPECT_EQ(result.ExitCode, 1);
  EXPECT_EQ(result.Out, "");
  const std::string first = "Expecting integer: 0x4\xC3\xA9\n";
  // Only the start is compared, so more text may follow; an output shorter than this is a
  // mismatch, not an exception.
  EXPECT_EQ(result.Err.substr(0, first.size()), first);
  EXPECT_EQ(result.Err.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace pd
