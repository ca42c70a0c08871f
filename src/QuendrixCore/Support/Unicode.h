#pragma once
// Unicode text helpers over ICU. All strings are UTF-8. A "character" here is
// an extended grapheme cluster, as users see one; accessibility ranges and
// keystroke chunks count UTF-16 code units instead.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quendrix::text {

bool isValidUtf8(std::string_view text);

// Replaces each ill-formed sequence with U+FFFD.
std::string sanitizedUtf8(std::string_view text);

std::size_t utf16Length(std::string_view text);
std::u16string toUtf16(std::string_view text);
std::string fromUtf16(std::u16string_view text);

// Decodes to code points (ill-formed bytes become U+FFFD).
std::u32string toCodePoints(std::string_view text);
std::string fromCodePoints(std::u32string_view text);

std::size_t graphemeCount(std::string_view text);

// The language code of the user's locale ("en", "de"), from the process's
// locale settings (LC_ALL, LC_MESSAGES, LANG); empty when it names none.
std::string currentLanguageCode();

// Byte offsets at which grapheme clusters start, followed by text.size():
// "" gives {0}; "ab" gives {0, 1, 2}.
std::vector<std::size_t> graphemeBoundaries(std::string_view text);

// The first `count` grapheme clusters (all of them when there are fewer).
std::string_view prefixGraphemes(std::string_view text, std::size_t count);

// Byte offsets of ICU word-break boundaries, including 0 and text.size().
std::vector<std::size_t> wordBoundaries(std::string_view text);

// Full Unicode lower-casing, independent of the user's locale.
std::string lowercased(std::string_view text);

// Canonically composed (NFC): canonically equivalent texts, such as "é" as one
// code point and as "e" plus a combining acute, come out byte for byte equal.
std::string canonicallyComposed(std::string_view text);
std::string uppercased(std::string_view text);

// Space separators (general category Zs), tab, and the newlines U+000A to
// U+000D, U+0085, U+2028 and U+2029.
bool isWhitespaceOrNewline(char32_t codePoint);

// Removes whitespace and newlines (as above) from both ends.
std::string_view trimmedWhitespaceAndNewlines(std::string_view text);

}  // namespace quendrix::text
