#pragma once
// How a toolkit's accessible text counts: AT-SPI offsets are code points in
// GTK and UTF-16 units in Qt, and the length argument of an EditableText
// insert is UTF-8 bytes in GTK 3, UTF-16 units in Qt (too large pads the
// field with NULs, -1 inserts nothing) and ignored by GTK 4. BackSpace removes
// a whole character in GTK but one code point in Qt. Decided by the toolkit
// name an application reports; every edit is still verified by reading the
// field back. Stateless.

#include <cstddef>
#include <string>
#include <string_view>

namespace quendrix::x11typing {

enum class OffsetUnit { codePoints, utf16 };
enum class InsertLengthUnit { utf8Bytes, utf16 };
enum class BackSpaceRemoves { character, codePoint };

struct ToolkitTextUnits {
  OffsetUnit offsets = OffsetUnit::codePoints;
  InsertLengthUnit insertLength = InsertLengthUnit::utf8Bytes;
  BackSpaceRemoves backSpace = BackSpaceRemoves::character;

  // From the AT-SPI toolkit name ("GTK", "Qt", "Gecko"...). Unknown toolkits
  // get what the AT-SPI interfaces define: code points and UTF-8 bytes.
  static ToolkitTextUnits forToolkit(std::string_view toolkitName);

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

}  // namespace quendrix::x11typing
