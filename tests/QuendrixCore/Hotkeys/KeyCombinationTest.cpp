#include <gtest/gtest.h>

#include "QuendrixCore/Hotkeys/KeyCombination.h"

namespace quendrix {
namespace {

TEST(KeyCombination, ParsesToOneCanonicalText) {
  struct Case {
    const char* input;
    const char* text;  // nullptr: refused
  } cases[] = {
      {"Ctrl+Alt+Space", "Ctrl+Alt+Space"},
      {"alt+control+space", "Ctrl+Alt+Space"},
      {"Super+Shift+k", "Shift+Super+K"},
      {"F5", "F5"},
      {"ctrl+f12", "Ctrl+F12"},
      {"Ctrl+enter", "Ctrl+Return"},
      {"Ctrl+grave", "Ctrl+grave"},
      {"Ctrl+plus", "Ctrl+plus"},
      {"Meta+PgUp", "Super+PageUp"},
      {"Ctrl+Shift+,", "Ctrl+Shift+,"},
      {"Alt+esc", "Alt+Escape"},
      {"", nullptr},
      {"Ctrl+", nullptr},
      {"Ctrl+Ctrl+A", nullptr},
      {"Hyper+A", nullptr},
      {"Ctrl+Page Up", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto combination = KeyCombination::parse(c.input);
    if (!c.text) {
      EXPECT_FALSE(combination);
      continue;
    }
    ASSERT_TRUE(combination);
    EXPECT_EQ(combination->text(), c.text);
    EXPECT_EQ(KeyCombination::parse(combination->text()), combination);
  }
}

}  // namespace
}  // namespace quendrix
