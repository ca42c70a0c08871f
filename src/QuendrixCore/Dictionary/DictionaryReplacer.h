#pragma once
// Applies one dictionary to a transcript: longest pattern first, left to
// right, whole words only, and never looking at a replacement again. The
// text is read once whatever the number of entries.
//
// Immutable once built; built afresh for each transcript.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"

namespace quendrix {

class DictionaryReplacer {
 public:
  // Orders the entries by pattern length in characters (grapheme clusters),
  // longest first; equal lengths keep their order in `entries`.
  explicit DictionaryReplacer(std::vector<DictionaryEntry> entries);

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

  // An Aho-Corasick automaton over the keys of one kind of entries (case-
  // sensitive or not): one pass over a text's key finds every entry whose
  // key ends at each place, however many entries there are.
  class KeyAutomaton {
   public:
    // Entry indices are in matching order.
    void add(const std::string& key, std::uint32_t entry, std::size_t characters);
    void finish();
    bool empty() const { return nodes_.size() == 1; }

    struct Match {
      std::uint32_t entry;
      std::size_t characters;
      std::size_t keyBytes;
    };
    std::int32_t root() const { return 0; }
    std::int32_t step(std::int32_t state, unsigned char byte) const;
    // Calls `found` for each key ending where `state` stands. Of entries
    // with the same key and length only the first is reported: the others
    // could never win.
    template <class Found>
    void forEachMatch(std::int32_t state, Found&& found) const {
      for (std::int32_t node = nodes_[state].ends.empty() ? nodes_[state].output : state; node > 0;
           node = nodes_[node].output) {
        for (const auto& match : nodes_[node].ends) found(match);
      }
    }

   private:
    struct Node {
      std::int32_t firstChild = -1;
      std::int32_t nextSibling = -1;
      std::int32_t fail = 0;
      std::int32_t output = 0;  // nearest proper suffix with entries; 0 for none
      unsigned char byte = 0;
      std::vector<Match> ends;
    };
    std::int32_t child(std::int32_t node, unsigned char byte) const;

    std::vector<Node> nodes_{Node{}};
    std::array<std::int32_t, 256> rootChildren_{};  // 0: no child
  };

  std::vector<DictionaryEntry> entries_;
  std::vector<Compiled> compiled_;  // parallel to entries_
  KeyAutomaton caseSensitive_;
  KeyAutomaton caseInsensitive_;
};

}  // namespace quendrix
