#include "Platform/AtspiText/ToolkitTextUnits.h"

#include <gtest/gtest.h>

namespace quendrix::atspitext {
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

// What one BackSpace removes, as measured in each application (the
// real-application tests check the same table against the running
// programs): presses to erase one character of each kind.
TEST(ToolkitTextUnits, BackSpacePressesFollowWhatEachApplicationErases) {
  const auto gtk = ToolkitTextUnits::forApplication("GTK", "gedit");
  const auto qt = ToolkitTextUnits::forApplication("Qt", "app");
  const auto writer = ToolkitTextUnits::forApplication("gtk", "soffice");
  const auto chromium = ToolkitTextUnits::forApplication("Chromium", "Chromium");
  const auto firefox = ToolkitTextUnits::forApplication("Gecko", "Firefox");
  struct Case {
    const char* name;
    std::string character;
    std::size_t gtk, qt, writer, chromium, firefox;
  };
  const Case cases[] = {
      {"ASCII", "a", 1, 1, 1, 1, 1},
      {"decomposed accent", "e\u0301", 1, 2, 2, 2, 2},
      {"skin-tone emoji", "\U0001F44D\U0001F3FD", 1, 2, 2, 1, 1},
      {"ZWJ family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", 1, 5, 5, 1, 3},
      {"flag", "\U0001F1E9\U0001F1EA", 1, 2, 2, 1, 1},
      {"emoji presentation", "\u2764\uFE0F", 1, 2, 2, 1, 1},
      {"Devanagari vowel sign", "\u0915\u093F", 2, 2, 2, 2, 2},
      {"Devanagari conjunct", "\u0915\u094D\u0937", 3, 3, 3, 3, 3},
      {"Thai marks", "\u0E17\u0E35\u0E48", 3, 3, 3, 3, 3},
      {"Hangul jamo", "\u1100\u1161\u11A8", 3, 3, 3, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string field = "x" + c.character;
    EXPECT_EQ(gtk.backSpacePresses(field, 1), c.gtk);
    EXPECT_EQ(qt.backSpacePresses(field, 1), c.qt);
    EXPECT_EQ(writer.backSpacePresses(field, 1), c.writer);
    EXPECT_EQ(chromium.backSpacePresses(field, 1), c.chromium);
    EXPECT_EQ(firefox.backSpacePresses(field, 1), c.firefox);
  }
  // Beyond what the field holds, one press each; several characters add up.
  EXPECT_EQ(qt.backSpacePresses("ab", 4), 4u);
  EXPECT_EQ(qt.backSpacePresses("ok \U0001F44D\U0001F3FD", 2), 3u);
  EXPECT_EQ(gtk.backSpacePresses("abc", 0), 0u);
  // LibreOffice reports toolkit "gtk" but counts offsets in UTF-16 units.
  EXPECT_EQ(writer.offsetLength("\U0001F600"), 2u);
}

}  // namespace
}  // namespace quendrix::atspitext
