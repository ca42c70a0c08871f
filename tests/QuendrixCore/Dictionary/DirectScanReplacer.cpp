#include "DirectScanReplacer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix::testing {
namespace {

const icu::Normalizer2* decomposer() {
  static const icu::Normalizer2* nfd = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFDInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return nfd;
}

// One character's comparison key: NFD of the character, lower-cased first
// when asked. ASCII characters, the usual case, skip ICU.
void appendKey(std::string_view character, bool lower, std::string& out) {
  if (character.size() == 1 && static_cast<unsigned char>(character[0]) < 0x80) {
    char c = character[0];
    if (lower && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    out.push_back(c);
    return;
  }
  icu::UnicodeString s =
      icu::UnicodeString::fromUTF8(icu::StringPiece(character.data(), static_cast<int32_t>(character.size())));
  if (lower) s.toLower(icu::Locale::getRoot());
  if (const auto* nfd = decomposer()) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString decomposed = nfd->normalize(s, status);
    if (U_SUCCESS(status)) s = decomposed;
  }
  s.toUTF8String(out);
}

// Letters, marks and numbers (general categories L, M, N) make a character
// part of a word; anything else next to a match is a boundary.
bool containsWordScalar(std::string_view character) {
  for (char32_t c : text::toCodePoints(character)) {
    const int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
    if (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) return true;
  }
  return false;
}

bool isUppercaseLetter(std::string_view character) {
  const auto scalars = text::toCodePoints(character);
  if (scalars.empty() || !(U_GET_GC_MASK(static_cast<UChar32>(scalars[0])) & U_GC_L_MASK)) return false;
  // Upper case means lower-casing changes it and upper-casing does not.
  return text::uppercased(character) == character && text::lowercased(character) != character;
}

// A text split into characters, with both comparison keys laid out so that
// characters [a, b) have the keys keyCS[keyOffsetCS[a], keyOffsetCS[b]).
struct PreparedText {
  std::vector<std::size_t> bounds;  // byte offsets of the characters, then the end
  std::string keyCS, keyCI;
  std::vector<std::size_t> offsetCS, offsetCI;  // one per bound
  std::vector<char> wordish;                    // one per character

  explicit PreparedText(std::string_view text) : bounds(text::graphemeBoundaries(text)) {
    const std::size_t n = bounds.size() - 1;
    offsetCS.reserve(n + 1);
    offsetCI.reserve(n + 1);
    wordish.reserve(n);
    keyCS.reserve(text.size());
    keyCI.reserve(text.size());
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view c = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
      offsetCS.push_back(keyCS.size());
      offsetCI.push_back(keyCI.size());
      appendKey(c, false, keyCS);
      appendKey(c, true, keyCI);
      if (c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x80) {
        const char a = c[0];
        wordish.push_back((a >= 'a' && a <= 'z') || (a >= 'A' && a <= 'Z') || (a >= '0' && a <= '9'));
      } else {
        wordish.push_back(containsWordScalar(c));
      }
    }
    offsetCS.push_back(keyCS.size());
    offsetCI.push_back(keyCI.size());
  }

  std::size_t characters() const { return bounds.size() - 1; }
};

std::string casedReplacement(const DictionaryEntry& entry, std::string_view matched) {
  if (!entry.preserveLeadingCase || entry.replacement.empty()) return entry.replacement;
  if (!isUppercaseLetter(text::prefixGraphemes(matched, 1))) return entry.replacement;
  const std::string_view first = text::prefixGraphemes(entry.replacement, 1);
  return text::uppercased(first) + entry.replacement.substr(first.size());
}

}  // namespace

DirectScanReplacer::DirectScanReplacer(std::vector<DictionaryEntry> entries) {
  // Keys first, in the given order; the character count falls out of the
  // same split.
  std::vector<Compiled> keys(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string_view pattern = entries[i].pattern;
    const auto bounds = text::graphemeBoundaries(pattern);
    keys[i].characters = bounds.size() - 1;
    for (std::size_t b = 0; b + 1 < bounds.size(); ++b) {
      appendKey(pattern.substr(bounds[b], bounds[b + 1] - bounds[b]), !entries[i].matchCaseSensitive, keys[i].key);
    }
  }
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return keys[a].characters > keys[b].characters; });

  entries_.reserve(entries.size());
  compiled_.reserve(entries.size());
  for (std::size_t index : order) {
    entries_.push_back(std::move(entries[index]));
    compiled_.push_back(std::move(keys[index]));
  }
}

std::string DirectScanReplacer::apply(std::string_view text) const {
  if (entries_.empty() || text.empty()) return std::string(text);
  const PreparedText t(text);
  const std::size_t n = t.characters();

  std::string result;
  result.reserve(text.size());
  std::size_t p = 0;
  while (p < n) {
    bool matched = false;
    // Inside a word nothing can start, whatever the entries.
    const bool atWordStart = p == 0 || !t.wordish[p - 1];
    for (std::size_t e = 0; e < entries_.size(); ++e) {
      const Compiled& c = compiled_[e];
      const std::size_t k = c.characters;
      if (k == 0 || k > n - p) continue;
      if (!atWordStart) break;
      if (p + k < n && t.wordish[p + k]) continue;
      const bool sensitive = entries_[e].matchCaseSensitive;
      const auto& key = sensitive ? t.keyCS : t.keyCI;
      const auto& offsets = sensitive ? t.offsetCS : t.offsetCI;
      const std::size_t from = offsets[p];
      const std::size_t length = offsets[p + k] - from;
      if (length != c.key.size() || key.compare(from, length, c.key) != 0) continue;

      const std::string_view matchedText = text.substr(t.bounds[p], t.bounds[p + k] - t.bounds[p]);
      result += casedReplacement(entries_[e], matchedText);
      p += k;
      matched = true;
      break;
    }
    if (!matched) {
      result.append(text.substr(t.bounds[p], t.bounds[p + 1] - t.bounds[p]));
      ++p;
    }
  }
  return result;
}

}  // namespace quendrix::testing
