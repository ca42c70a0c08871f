#pragma once
// The dictionary replacement as a direct scan: at each character every entry
// is tried in matching order. Slow with many entries, and plain enough to
// serve as the oracle the one-pass replacer is checked against.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"

namespace quendrix::testing {

class DirectScanReplacer {
 public:
  // Orders the entries by pattern length in characters (grapheme clusters),
  // longest first; equal lengths keep their order in `entries`.
  explicit DirectScanReplacer(std::vector<DictionaryEntry> entries);

  // The entries in matching order.
  const std::vector<DictionaryEntry>& entries() const { return entries_; }

  // At each character position the first entry (in matching order) whose
  // pattern matches there wins; its replacement goes out and the scan goes on
  // after the matched text. A match must be a whole word: the characters on
  // either side may hold no letter, mark or number. Comparison treats
  // canonically equivalent text as equal (precomposed "é" matches "e" plus a
  // combining acute) and, for case-insensitive entries, compares the full
  // Unicode lower-case forms.
  std::string apply(std::string_view text) const;

 private:
  // Comparison keys of a pattern: its characters, each lower-cased (or not)
  // and canonically decomposed, joined. A text's characters get the same
  // treatment, so a candidate's key is a plain byte range of the text's key.
  struct Compiled {
    std::size_t characters = 0;
    std::string key;
  };

  std::vector<DictionaryEntry> entries_;
  std::vector<Compiled> compiled_;  // parallel to entries_
};

}  // namespace quendrix::testing
