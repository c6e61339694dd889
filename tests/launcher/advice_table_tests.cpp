// The README's table of the launcher's exit codes and the advice the launcher and the flash tool
// give: every kind of outcome has its row there, with its class and its `next` word for word, and
// every row of the table that gives a class and advice is one of them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flashtool/run/tool_contract.h"
#include "tests/support/temp_dir.h"

namespace pd::test {
namespace {

// The cells of the table's rows, in order (the header and its rule left out).
std::vector<std::vector<std::string>> ExitCodeTable() {
  const std::string readme = ReadWhole(PD_SOURCE_DIR "/README.md");
  const std::size_t start = readme.find("#### The launcher's exit codes");
  EXPECT_NE(start, std::string::npos);
  std::vector<std::vector<std::string>> rows;
  std::size_t at = readme.find("\n|", start);
  for (int line = 0; at != std::string::npos && at + 1 < readme.size() && readme[at + 1] == '|'; ++line) {
    const std::size_t end = readme.find('\n', at + 1);
    const std::string text = readme.substr(at + 1, end - at - 1);
    at = end;
    if (line < 2) continue;
    std::vector<std::string> cells;
    for (std::size_t from = 1, bar; (bar = text.find('|', from)) != std::string::npos; from = bar + 1) {
      std::string cell = text.substr(from, bar - from);
      cell.erase(0, cell.find_first_not_of(' '));
      cell.erase(cell.find_last_not_of(' ') + 1);
      cells.push_back(cell);
    }
    rows.push_back(cells);
  }
  return rows;
}

TEST(AdviceTable, TheReadmesExitCodeTableGivesEachOutcomesClassAndAdvice) {
  const std::vector<std::vector<std::string>> rows = ExitCodeTable();
  ASSERT_GE(rows.size(), 15u);
  for (const contract::AdviceRow& advice : contract::kAdvice) {
    // Said only by an explanation read without the launcher.
    if (advice.Kind == contract::Advice::PassToConfirm || advice.Kind == contract::Advice::Ended) continue;
    bool found = false;
    for (const std::vector<std::string>& cells : rows) {
      ASSERT_EQ(cells.size(), 5u);
      found = found || (cells[2] == contract::FailureClassName(advice.Class) && cells[4] == advice.Next);
    }
    EXPECT_TRUE(found) << "no row with class \"" << contract::FailureClassName(advice.Class) << "\" and advice \""
                       << advice.Next << "\"";
  }
  for (const std::vector<std::string>& cells : rows) {
    if (cells[1] == "(no block)") continue;  // the runs that end before they keep a log
    bool known = false;
    for (const contract::AdviceRow& advice : contract::kAdvice) {
      known = known || (cells[2] == contract::FailureClassName(advice.Class) && cells[4] == advice.Next);
    }
    EXPECT_TRUE(known) << "the row \"" << cells[0] << "\" gives advice no outcome has";
  }
}

}  // namespace
}  // namespace pd::test
