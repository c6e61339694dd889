/*
 * Decides whether a release serves a PC by its product name or SKU, and words both sides for the
 * log. Matching trims the two values with TrimmedValue and ignores ASCII case; the descriptions
 * keep the case, passing the PC's values through Shown but joining the release's as they were
 * listed.
 */
#include "launcher/pc_model.h"

#include <algorithm>

namespace pd::launcher {
namespace {

// NUL counts as a blank, so padding or a terminator read along with a value is trimmed too.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; }

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameValue(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal, given no end for b, would read past a shorter
  // one.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return Lower(x) == Lower(y); });
}

bool Listed(const std::vector<std::string>& list, const std::string& value) {
  const std::string mine = TrimmedValue(value);
  // A value the PC does not give matches nothing, not even a blank entry in the list.
  if (mine.empty()) return false;
  return std::any_of(list.begin(), list.end(), [&](const std::string& listed) { return SameValue(TrimmedValue(listed), mine); });
}

std::string Joined(const std::vector<std::string>& list) {
  std::string text;
  for (const std::string& item : list) text += (text.empty() ? "" : ", ") + item;
  return text;
}

}  // namespace

std::string TrimmedValue(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool Serves(const ReleaseModels& release, const PcModel& model) {
  return release.AnyPc() || Listed(release.ProductNames, model.ProductName) || Listed(release.Skus, model.Sku);
}

// A value of the PC's firmware tables as the log and the messages show it: on one line (a
// control character becomes a blank), so that it never starts a line of the log block.
std::string Shown(std::string_view value) {
  std::string text = TrimmedValue(value);
  for (char& c : text) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from counting as negative where char is
    // signed and being blanked.
    if (static_cast<unsigned char>(c) < 0x20 || c == '\x7f') c = ' ';
  }
  return text;
}

std::string Describe(const PcModel& model) {
  const std::string name = Shown(model.ProductName), sku = Shown(model.Sku);
  std::string text = name.empty() ? "no product name" : "\"" + name + "\"";
  text += sku.empty() ? " (no SKU)" : " (SKU \"" + sku + "\")";
  return text;
}

std::string Describe(const ReleaseModels& release) {
  if (release.AnyPc()) return "any PC";
  std::string text;
  if (!release.ProductNames.empty()) text = "product names " + Joined(release.ProductNames);
  if (!release.Skus.empty()) text += (text.empty() ? "SKUs " : "; SKUs ") + Joined(release.Skus);
  return text;
}

}  // namespace pd::launcher
