// Transcript text as the tests read it back: through the tool's own reader
// (flashtool/i2c/transcript.h), so that the tests hold the form the tool writes and reads.
#pragma once

#include <string>
#include <vector>

#include "flashtool/i2c/transcript.h"

namespace pd::test {

// The lines of a text, each without its line end; a last line without one is not counted.
std::vector<std::string> TextLines(const std::string& text);
// The transfer a line holds; the running test fails where the line is not one.
TranscriptTransfer TransferOf(const std::string& line);
// What the tool asked for in a line: "W FF F8 A5 5A", "WR FF C0 / 4", "R / 2".
std::string RequestOf(const std::string& line);
std::vector<std::string> Requests(const std::vector<std::string>& lines);
// A recording as a build that did not copy its console text would have written it: the console
// lines left out.
std::string WithoutConsoleLines(const std::string& recording);
// The console text a recording holds for one stream, its prints run together.
std::string ConsoleTextOf(const std::string& recording, bool error);

}  // namespace pd::test
