#pragma once
// How an application's accessible text counts: AT-SPI offsets are code
// points in GTK and UTF-16 units in Qt and LibreOffice (which reports toolkit
// "gtk"), and the length argument of an EditableText insert is UTF-8 bytes in
// GTK 3, UTF-16 units in Qt (too large pads the field with NULs, -1 inserts
// nothing) and ignored by GTK 4. What one BackSpace removes, measured in each
// application over decomposed accents, emoji with modifiers and ZWJ, flags,
// Devanagari and Thai clusters and Hangul jamo:
//   GTK 3 and 4  a whole character when it starts with a Latin, Greek,
//                Cyrillic or common (punctuation, emoji) letter, else one
//                code point (Devanagari, Thai, Hangul jamo)
//   Qt, LibreOffice, Geany (Scintilla), AbiWord  one code point
//   Chromium     a whole emoji (with modifiers, ZWJ, a flag), else one code
//                point (even the accent of a decomposed "é")
//   Firefox      as Chromium, but one person of a ZWJ family at a time
// Decided by the toolkit and application names; every edit is still verified
// by reading the field back. Stateless.

#include <cstddef>
#include <string>
#include <string_view>

namespace quendrix::atspitext {

enum class OffsetUnit { codePoints, utf16 };
enum class InsertLengthUnit { utf8Bytes, utf16 };
enum class BackSpaceRemoves {
  character,            // the whole grapheme cluster
  codePoint,            // one code point
  characterInAlphabets, // the cluster after a Latin, Greek, Cyrillic or common base, else one code point
  emojiOrCodePoint,     // a whole emoji cluster, else one code point
  emojiPartOrCodePoint, // one ZWJ-joined part of an emoji cluster, else one code point
};

struct ToolkitTextUnits {
  OffsetUnit offsets = OffsetUnit::codePoints;
  InsertLengthUnit insertLength = InsertLengthUnit::utf8Bytes;
  BackSpaceRemoves backSpace = BackSpaceRemoves::character;
  // The application loses BackSpaces pressed in a row while it is busy
  // with the one before (AbiWord, measured: 2 to 30 of 40 at 1 to 20 ms
  // apart): each waits until the application has read the one before.
  bool losesBackSpaceRuns = false;

  // From the AT-SPI toolkit name ("GTK", "Qt", "Gecko"...). Unknown toolkits
  // get what the AT-SPI interfaces define: code points and UTF-8 bytes.
  static ToolkitTextUnits forToolkit(std::string_view toolkitName);
  // From the toolkit name and the application's accessible name
  // ("soffice", "Chromium", "Firefox", "geany", "abiword"): an application
  // that counts its own way overrides its toolkit.
  static ToolkitTextUnits forApplication(std::string_view toolkitName, std::string_view applicationName);

  // The length of `text` in offset units.
  std::size_t offsetLength(std::string_view text) const;
  // The length argument for inserting `text`.
  int insertLengthArgument(std::string_view text) const;
  // The byte position in `text` of an offset in offset units (clamped to the
  // end of the text).
  std::size_t byteIndex(std::string_view text, std::size_t offset) const;
  // How many BackSpace presses erase the last `characters` characters of
  // `beforeCaret`, the text the field holds before its caret.
  std::size_t backSpacePresses(std::string_view beforeCaret, std::size_t characters) const;
};

}  // namespace quendrix::atspitext
