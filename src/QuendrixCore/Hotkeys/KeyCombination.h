#pragma once
// A key combination as the user records it: modifiers plus one key, stored as
// text such as "Ctrl+Alt+Space".

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quendrix {

struct KeyCombination {
  enum Modifier : std::uint8_t { ctrl = 1, alt = 2, shift = 4, super = 8 };

  std::uint8_t modifiers = 0;  // Modifier bits
  // The key's name: an upper-case letter ("K"), a digit, one of the common
  // names (Space, Return, Tab, Escape, Backspace, Delete, Insert, Home, End,
  // PageUp, PageDown, Left, Right, Up, Down, F1..F35, Pause, Print, Menu) or
  // any other X keysym name as written ("grave", "KP_Add").
  std::string key;

  // Modifiers in the fixed order Ctrl, Alt, Shift, Super, then the key:
  // "Ctrl+Alt+Space".
  std::string text() const;
  // Accepts what text() writes; modifier names and the common key names in
  // any letter case, "Control" for Ctrl, "Meta" for Super, and the short key
  // names of key-sequence editors (Esc, Del, Ins, PgUp, PgDown). A single
  // character other than a letter is kept as it is (",", "/"). Fails on an
  // empty key, an unknown modifier or a repeated one.
  static std::optional<KeyCombination> parse(std::string_view text);

  friend auto operator<=>(const KeyCombination&, const KeyCombination&) = default;
  friend bool operator==(const KeyCombination&, const KeyCombination&) = default;
};

}  // namespace quendrix
