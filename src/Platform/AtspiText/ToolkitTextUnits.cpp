#include "ToolkitTextUnits.h"

#include <algorithm>
#include <cctype>

#include <unicode/uchar.h>
#include <unicode/uscript.h>

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix::atspitext {

namespace {

std::string lower(std::string_view text) {
  std::string name(text);
  std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
  return name;
}

bool startsWith(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Presses that erase one grapheme cluster.
std::size_t pressesFor(BackSpaceRemoves rule, std::string_view cluster) {
  const auto codePoints = text::toCodePoints(cluster);
  if (codePoints.empty()) return 0;
  switch (rule) {
    case BackSpaceRemoves::character:
      return 1;
    case BackSpaceRemoves::codePoint:
      return codePoints.size();
    case BackSpaceRemoves::characterInAlphabets: {
      UErrorCode status = U_ZERO_ERROR;
      const UScriptCode script = uscript_getScript(static_cast<UChar32>(codePoints.front()), &status);
      const bool whole = script == USCRIPT_LATIN || script == USCRIPT_GREEK || script == USCRIPT_CYRILLIC ||
                         script == USCRIPT_COMMON || script == USCRIPT_INHERITED;
      return whole ? 1 : codePoints.size();
    }
    case BackSpaceRemoves::emojiOrCodePoint:
    case BackSpaceRemoves::emojiPartOrCodePoint: {
      const auto first = static_cast<UChar32>(codePoints.front());
      const bool emoji = u_hasBinaryProperty(first, UCHAR_EXTENDED_PICTOGRAPHIC) ||
                         u_hasBinaryProperty(first, UCHAR_REGIONAL_INDICATOR);
      if (!emoji) return codePoints.size();
      if (rule == BackSpaceRemoves::emojiOrCodePoint) return 1;
      return 1 + static_cast<std::size_t>(std::count(codePoints.begin(), codePoints.end(), U'\u200D'));
    }
  }
  return 1;
}

}  // namespace

ToolkitTextUnits ToolkitTextUnits::forToolkit(std::string_view toolkitName) {
  const std::string name = lower(toolkitName);
  if (startsWith(name, "qt")) return {OffsetUnit::utf16, InsertLengthUnit::utf16, BackSpaceRemoves::codePoint};
  if (startsWith(name, "gtk") || startsWith(name, "gail")) {
    return {OffsetUnit::codePoints, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::characterInAlphabets};
  }
  if (startsWith(name, "chrom")) {
    return {OffsetUnit::codePoints, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::emojiOrCodePoint};
  }
  if (startsWith(name, "gecko")) {
    return {OffsetUnit::codePoints, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::emojiPartOrCodePoint};
  }
  return {};
}

ToolkitTextUnits ToolkitTextUnits::forApplication(std::string_view toolkitName, std::string_view applicationName) {
  const std::string app = lower(applicationName);
  if (startsWith(app, "soffice") || startsWith(app, "libreoffice")) {
    return {OffsetUnit::utf16, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::codePoint};
  }
  if (startsWith(app, "chrom")) {
    return {OffsetUnit::codePoints, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::emojiOrCodePoint};
  }
  if (startsWith(app, "geany")) return {OffsetUnit::codePoints, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::codePoint};
  if (startsWith(app, "abiword")) {
    return {OffsetUnit::codePoints, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::codePoint, true};
  }
  if (startsWith(app, "firefox")) {
    return {OffsetUnit::codePoints, InsertLengthUnit::utf8Bytes, BackSpaceRemoves::emojiPartOrCodePoint};
  }
  return forToolkit(toolkitName);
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
  // Beyond what the field holds nothing is left to count: one press each.
  std::size_t presses = characters > available ? characters - available : 0;
  for (std::size_t i = available - std::min(characters, available); i < available; ++i) {
    presses += pressesFor(backSpace, beforeCaret.substr(bounds[i], bounds[i + 1] - bounds[i]));
  }
  return presses;
}

}  // namespace quendrix::atspitext
