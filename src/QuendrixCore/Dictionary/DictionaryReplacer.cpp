#include "QuendrixCore/Dictionary/DictionaryReplacer.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {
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

DictionaryReplacer::DictionaryReplacer(std::vector<DictionaryEntry> entries) {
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
  for (std::size_t e = 0; e < entries_.size(); ++e) {
    if (compiled_[e].characters == 0) continue;  // an empty pattern matches nothing
    auto& automaton = entries_[e].matchCaseSensitive ? caseSensitive_ : caseInsensitive_;
    automaton.add(compiled_[e].key, static_cast<std::uint32_t>(e), compiled_[e].characters);
  }
  caseSensitive_.finish();
  caseInsensitive_.finish();
}

std::string DictionaryReplacer::apply(std::string_view text) const {
  if (entries_.empty() || text.empty()) return std::string(text);
  const PreparedText t(text);
  const std::size_t n = t.characters();
  auto atWordStart = [&](std::size_t p) { return p == 0 || !t.wordish[p - 1]; };

  // winner[p]: the first entry in matching order that matches as a whole
  // word starting at character p. Both automata read their key of the text
  // once; a key ending after character q is a match of k characters when it
  // starts exactly where character q - k starts.
  constexpr std::uint32_t none = UINT32_MAX;
  std::vector<std::uint32_t> winner(n, none);
  auto scan = [&](const KeyAutomaton& automaton, const std::string& key, const std::vector<std::size_t>& offsets) {
    if (automaton.empty()) return;
    std::int32_t state = automaton.root();
    for (std::size_t q = 1; q <= n; ++q) {
      for (std::size_t b = offsets[q - 1]; b < offsets[q]; ++b) {
        state = automaton.step(state, static_cast<unsigned char>(key[b]));
      }
      if (q < n && t.wordish[q]) continue;  // a match must end at a word's end
      automaton.forEachMatch(state, [&](const KeyAutomaton::Match& m) {
        if (m.characters > q) return;
        const std::size_t p = q - m.characters;
        if (offsets[q] - offsets[p] != m.keyBytes || !atWordStart(p)) return;
        winner[p] = std::min(winner[p], m.entry);
      });
    }
  };
  scan(caseSensitive_, t.keyCS, t.offsetCS);
  scan(caseInsensitive_, t.keyCI, t.offsetCI);

  std::string result;
  result.reserve(text.size());
  for (std::size_t p = 0; p < n;) {
    if (winner[p] != none) {
      const std::size_t k = compiled_[winner[p]].characters;
      const std::string_view matchedText = text.substr(t.bounds[p], t.bounds[p + k] - t.bounds[p]);
      result += casedReplacement(entries_[winner[p]], matchedText);
      p += k;
    } else {
      result.append(text.substr(t.bounds[p], t.bounds[p + 1] - t.bounds[p]));
      ++p;
    }
  }
  return result;
}

std::int32_t DictionaryReplacer::KeyAutomaton::child(std::int32_t node, unsigned char byte) const {
  if (node == 0) return rootChildren_[byte];
  for (std::int32_t c = nodes_[node].firstChild; c >= 0; c = nodes_[c].nextSibling) {
    if (nodes_[c].byte == byte) return c;
  }
  return 0;
}

void DictionaryReplacer::KeyAutomaton::add(const std::string& key, std::uint32_t entry, std::size_t characters) {
  std::int32_t node = 0;
  for (char c : key) {
    const auto byte = static_cast<unsigned char>(c);
    std::int32_t next = child(node, byte);
    if (next == 0) {
      next = static_cast<std::int32_t>(nodes_.size());
      Node created;
      created.byte = byte;
      if (node == 0) {
        rootChildren_[byte] = next;
      } else {
        created.nextSibling = nodes_[node].firstChild;
        nodes_[node].firstChild = next;
      }
      nodes_.push_back(std::move(created));
    }
    node = next;
  }
  auto& ends = nodes_[node].ends;
  // Entries come in matching order, so an earlier one with the same length
  // always wins over this one.
  for (const auto& m : ends) {
    if (m.characters == characters) return;
  }
  ends.push_back({entry, characters, key.size()});
}

void DictionaryReplacer::KeyAutomaton::finish() {
  // Breadth first, so a node's failure target is finished before the node.
  std::vector<std::int32_t> queue;
  queue.reserve(nodes_.size());
  for (std::int32_t c : rootChildren_) {
    if (c != 0) queue.push_back(c);
  }
  for (std::size_t i = 0; i < queue.size(); ++i) {
    const std::int32_t node = queue[i];
    for (std::int32_t c = nodes_[node].firstChild; c >= 0; c = nodes_[c].nextSibling) {
      std::int32_t fail = nodes_[node].fail;
      while (fail != 0 && child(fail, nodes_[c].byte) == 0) fail = nodes_[fail].fail;
      fail = child(fail, nodes_[c].byte);
      nodes_[c].fail = fail;
      nodes_[c].output = nodes_[fail].ends.empty() ? nodes_[fail].output : fail;
      queue.push_back(c);
    }
  }
}

std::int32_t DictionaryReplacer::KeyAutomaton::step(std::int32_t state, unsigned char byte) const {
  for (;;) {
    if (std::int32_t next = child(state, byte); next != 0) return next;
    if (state == 0) return 0;
    state = nodes_[state].fail;
  }
}

}  // namespace quendrix
