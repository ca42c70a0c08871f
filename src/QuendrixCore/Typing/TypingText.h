#pragma once
// Text rules of typing that the injector and the broker share. Stateless.

#include <cstddef>
#include <string>
#include <string_view>

namespace quendrix::typing {

// The number of leading characters (grapheme clusters) that `a` and `b`
// share, two characters matching when they are canonically equivalent (an
// "é" typed as one code point matches "e" with a combining accent). Case
// matters.
std::size_t commonPrefixCharacters(std::string_view a, std::string_view b);

// `text` without the C0 and C1 control characters (U+0000..U+001F,
// U+007F..U+009F) other than line feed and tab. For text that comes from
// outside, such as a language model's answer, before it is typed: those
// characters would reach the focused application as editing keys.
std::string withoutControlCharacters(std::string_view text);

}  // namespace quendrix::typing
