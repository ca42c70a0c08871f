#include "QuendrixCore/Typing/UnicodeChunker.h"

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {

std::vector<std::string> UnicodeChunker::chunked(std::string_view text, std::size_t maxUnits) {
  std::vector<std::string> chunks;
  if (text.empty()) return chunks;
  const auto bounds = text::graphemeBoundaries(text);
  std::string current;
  std::size_t currentUnits = 0;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    const std::string_view character = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
    const std::size_t units = text::utf16Length(character);
    if (units > maxUnits) {
      if (!current.empty()) chunks.push_back(std::move(current));
      chunks.emplace_back(character);
      current.clear();
      currentUnits = 0;
    } else if (currentUnits + units > maxUnits) {
      chunks.push_back(std::move(current));
      current.assign(character);
      currentUnits = units;
    } else {
      current += character;
      currentUnits += units;
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace quendrix
