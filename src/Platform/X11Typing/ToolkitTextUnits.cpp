#include "ToolkitTextUnits.h"

#include <algorithm>
#include <cctype>

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix::x11typing {

ToolkitTextUnits ToolkitTextUnits::forToolkit(std::string_view toolkitName) {
  std::string name(toolkitName);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  if (name.rfind("qt", 0) == 0) return {OffsetUnit::utf16, InsertLengthUnit::utf16, BackSpaceRemoves::codePoint};
  if (name.rfind("gtk", 0) == 0 || name.rfind("gail", 0) == 0) {
    return {OffsetUnit::codePoints, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::character};
  }
  return {};
}

std::size_t ToolkitTextUnits::offsetLength(std::string_view text) const {
  return offsets == OffsetUnit::utf16 ? text::utf16Length(text) : text::toCodePoints(text).size();
}

int ToolkitTextUnits::insertLengthArgument(std::string_view text) const {
  return static_cast<int>(insertLength == InsertLengthUnit::utf16 ? text::utf16Length(text) : text.size());
}

std::size_t ToolkitTextUnits::byteIndex(std::string_view text, std::size_t offset) const {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size() && units < offset) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    const std::size_t bytes = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    units += (offsets == OffsetUnit::utf16 && bytes == 4) ? 2 : 1;
    i = std::min(text.size(), i + bytes);
  }
  return i;
}

std::size_t ToolkitTextUnits::backSpacePresses(std::string_view beforeCaret, std::size_t characters) const {
  const auto bounds = text::graphemeBoundaries(beforeCaret);
  const std::size_t available = bounds.size() - 1;
  if (backSpace == BackSpaceRemoves::character || characters > available) {
    // Beyond what the field holds nothing is left to count: one press each.
    if (backSpace == BackSpaceRemoves::character) return characters;
    const std::string_view all = beforeCaret;
    return text::toCodePoints(all).size() + (characters - available);
  }
  const std::string_view tail = beforeCaret.substr(bounds[available - characters]);
  return text::toCodePoints(tail).size();
}

}  // namespace quendrix::x11typing
