#include "QuendrixCore/Hotkeys/KeyCombination.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

namespace quendrix {
namespace {

struct ModifierName {
  KeyCombination::Modifier bit;
  std::string_view name;
};

constexpr std::array<ModifierName, 4> kModifierNames{{
    {KeyCombination::ctrl, "Ctrl"},
    {KeyCombination::alt, "Alt"},
    {KeyCombination::shift, "Shift"},
    {KeyCombination::super, "Super"},
}};

constexpr std::array<std::string_view, 18> kCommonKeys{
    "Space", "Return", "Tab",  "Escape", "Backspace", "Delete", "Insert", "Home",  "End",  "PageUp",
    "PageDown", "Left", "Right", "Up",   "Down",      "Pause",  "Print",  "Menu"};

std::string lowerAscii(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower;
}

// One spelling per key, so equal keys compare equal however they were typed.
std::string canonicalKey(std::string_view key) {
  if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) {
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(key[0]))));
  }
  std::string lower = lowerAscii(key);
  // Other spellings of the same keys, as key-sequence editors write them.
  static const std::pair<std::string_view, std::string_view> kAliases[] = {
      {"enter", "Return"}, {"esc", "Escape"},     {"del", "Delete"}, {"ins", "Insert"},
      {"pgup", "PageUp"},  {"pgdown", "PageDown"}, {"prior", "PageUp"}, {"next", "PageDown"}};
  for (const auto& [alias, name] : kAliases) {
    if (lower == alias) return std::string(name);
  }
  for (auto common : kCommonKeys) {
    if (lowerAscii(common) == lower) return std::string(common);
  }
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f' &&
      std::all_of(lower.begin() + 1, lower.end(), [](unsigned char c) { return std::isdigit(c); })) {
    int number = std::stoi(lower.substr(1));
    if (number >= 1 && number <= 35) return "F" + std::to_string(number);
  }
  return std::string(key);
}

}  // namespace

std::string KeyCombination::text() const {
  std::string result;
  for (const auto& modifier : kModifierNames) {
    if (modifiers & modifier.bit) {
      result += modifier.name;
      result += '+';
    }
  }
  return result + key;
}

std::optional<KeyCombination> KeyCombination::parse(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t plus = text.find('+', start);
    parts.push_back(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  KeyCombination combination;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string name = lowerAscii(parts[i]);
    if (name == "control") name = "ctrl";
    if (name == "meta") name = "super";
    auto it = std::find_if(kModifierNames.begin(), kModifierNames.end(),
                           [&](const ModifierName& m) { return lowerAscii(m.name) == name; });
    if (it == kModifierNames.end() || (combination.modifiers & it->bit)) return std::nullopt;
    combination.modifiers |= it->bit;
  }
  std::string_view key = parts.back();
  if (key.empty() || std::any_of(key.begin(), key.end(), [](unsigned char c) { return std::isspace(c); })) {
    return std::nullopt;
  }
  combination.key = canonicalKey(key);
  return combination;
}

}  // namespace quendrix
