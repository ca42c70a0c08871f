#include "Platform/X11Typing/ToolkitTextUnits.h"

#include <gtest/gtest.h>

namespace quendrix::x11typing {
namespace {

const ToolkitTextUnits kGtk = ToolkitTextUnits::forToolkit("gtk");
const ToolkitTextUnits kQt = ToolkitTextUnits::forToolkit("Qt");

TEST(ToolkitTextUnits, CountsOffsetsAndInsertLengthsTheToolkitsWay) {
  const std::string text = "\u00e9\U0001F600z";  // 3 code points, 4 UTF-16 units, 7 bytes
  EXPECT_EQ(kGtk.offsetLength(text), 3u);
  EXPECT_EQ(kQt.offsetLength(text), 4u);
  EXPECT_EQ(kGtk.insertLengthArgument(text), 7);
  EXPECT_EQ(kQt.insertLengthArgument(text), 4);
  // An unknown toolkit gets the interface's own units.
  const auto other = ToolkitTextUnits::forToolkit("Gecko");
  EXPECT_EQ(other.offsetLength(text), 3u);
  EXPECT_EQ(other.insertLengthArgument(text), 7);

  struct Case {
    const ToolkitTextUnits* units;
    std::size_t offset;
    std::size_t byte;
  };
  const std::string field = "A\U0001F600B";  // bytes: A=0, emoji=1..4, B=5
  for (const Case& c : {Case{&kGtk, 1, 1}, Case{&kGtk, 2, 5}, Case{&kQt, 3, 5}, Case{&kQt, 4, 6},
                        Case{&kGtk, 99, 6}}) {
    EXPECT_EQ(c.units->byteIndex(field, c.offset), c.byte) << c.offset;
  }
}

TEST(ToolkitTextUnits, BackSpacePressesFollowWhatTheToolkitErases) {
  struct Case {
    const char* name;
    std::string beforeCaret;
    std::size_t characters;
    std::size_t gtk;
    std::size_t qt;
  };
  const Case cases[] = {
      {"ASCII", "hello", 2, 2, 2},
      {"skin-tone emoji", "ok \U0001F44D\U0001F3FD", 2, 2, 3},
      {"combining accent", "cafe\u0301", 1, 1, 2},
      {"family emoji", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, 1, 5},
      {"flag", "\U0001F1E9\U0001F1EA", 1, 1, 2},
      {"more than the field holds", "ab", 4, 4, 4},
      {"nothing", "abc", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kGtk.backSpacePresses(c.beforeCaret, c.characters), c.gtk);
    EXPECT_EQ(kQt.backSpacePresses(c.beforeCaret, c.characters), c.qt);
  }
}

}  // namespace
}  // namespace quendrix::x11typing
