#pragma once
// Splits text into pieces small enough for one burst of synthetic typing.
// Stateless.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quendrix {

class UnicodeChunker {
 public:
  UnicodeChunker() = delete;

  static constexpr std::size_t maxChunkUnits = 20;

  // Chunks in order that join back to `text`, never empty, never splitting a
  // character (grapheme cluster), each at most `maxUnits` UTF-16 units, except
  // a chunk made of one character that is longer than that on its own.
  // `maxUnits` must be at least 1. The empty text gives no chunk.
  static std::vector<std::string> chunked(std::string_view text, std::size_t maxUnits);
};

}  // namespace quendrix
