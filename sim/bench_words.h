// The words of a line of the bench's files (the bench file, the state file's device lines).
#pragma once

#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pd::sim {

// The words of `s`, split at blanks (and at commas with `commas`).
inline std::vector<std::string> Words(std::string_view s, bool commas = false) {
  std::vector<std::string> words;
  std::string word;
  for (char c : s) {
    if (std::isspace(static_cast<unsigned char>(c)) || (commas && c == ',')) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

// Words [from, to) of `words`, one blank between each two.
inline std::string JoinWords(const std::vector<std::string>& words, std::size_t from, std::size_t to) {
  std::string joined;
  for (std::size_t i = from; i < to; ++i) joined += (i > from ? " " : "") + words[i];
  return joined;
}

}  // namespace pd::sim
