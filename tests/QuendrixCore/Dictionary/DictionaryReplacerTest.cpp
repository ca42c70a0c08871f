#include <random>

#include <gtest/gtest.h>

#include "DirectScanReplacer.h"
#include "QuendrixCore/Dictionary/DictionaryReplacer.h"

namespace quendrix {
namespace {

struct Rule {
  const char* pattern;
  const char* replacement;
  bool caseSensitive = false;
  bool keepLeadingCase = false;
};

std::vector<DictionaryEntry> entriesOf(const std::vector<Rule>& rules) {
  std::vector<DictionaryEntry> entries;
  for (const auto& r : rules) {
    entries.push_back({Uuid::generate(), r.pattern, r.replacement, r.caseSensitive, r.keepLeadingCase});
  }
  return entries;
}

struct Case {
  const char* name;
  std::vector<Rule> rules;
  const char* text;
  const char* expected;
};

void run(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(DictionaryReplacer(entriesOf(c.rules)).apply(c.text), c.expected) << c.name;
  }
}

const Rule kGonnaKeep{"gonna", "going to", false, true};
const Rule kGonnaPlain{"gonna", "going to", false, false};

TEST(DictionaryReplacer, CaseAndLeadingCase) {
  run({
      {"leading capital kept", {kGonnaKeep}, "Gonna go", "Going to go"},
      {"lower stays lower", {kGonnaKeep}, "gonna go", "going to go"},
      {"leading capital not kept", {kGonnaPlain}, "Gonna go", "going to go"},
      {"case-sensitive entry", {{"AI", "A.I.", true}}, "AI and ai", "A.I. and ai"},
      {"only the first letter is raised", {{"iphone", "iPhone", false, true}}, "Iphone and iphone",
       "IPhone and iPhone"},
      {"replacement never lower-cased", {{"nasa", "NASA"}}, "Nasa nasa", "NASA NASA"},
      {"non-ASCII case-insensitive", {{"\xC3\xA9t\xC3\xA9", "summer"}}, "\xC3\x89T\xC3\x89!", "summer!"},  // ÉTÉ
      {"leading capital with a non-ASCII first letter", {{"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9 chaud", false, true}},
       "\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9 chaud"},
      {"raising may give two letters", {{"strasse", "\xC3\x9F" "e", false, true}}, "Strasse", "SSe"},
      {"a digit first is not a capital", {{"4u", "for you", false, true}}, "4U", "for you"},
  });
}

TEST(DictionaryReplacer, WordBoundaries) {
  run({
      {"letter after the match", {kGonnaPlain}, "gonnabe", "gonnabe"},
      {"letter before the match", {kGonnaPlain}, "agonna", "agonna"},
      {"digit next to the match", {kGonnaPlain}, "gonna2 2gonna", "gonna2 2gonna"},
      {"hyphen is a boundary", {{"mail", "post"}}, "e-mail", "e-post"},
      {"apostrophe and punctuation are boundaries", {{"dont", "do not"}}, "'dont', (dont)!", "'do not', (do not)!"},
      {"start and end of the text", {{"x", "y"}}, "x", "y"},
      {"a combining mark after the match is part of a word", {{"cafe", "bar"}}, "cafe\xCC\x81", "cafe\xCC\x81"},
      {"non-Latin letters are letters", {{"da", "yes"}}, "\xD0\xB4" "da da", "\xD0\xB4" "da yes"},
      {"emoji next to the match is a boundary", {{"ok", "fine"}}, "\xF0\x9F\x91\x8Dok\xF0\x9F\x91\x8D",
       "\xF0\x9F\x91\x8D" "fine\xF0\x9F\x91\x8D"},
  });
}

TEST(DictionaryReplacer, CharactersAreGraphemeClusters) {
  const char* family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // man ZWJ woman ZWJ girl
  const char* man = "\xF0\x9F\x91\xA8";
  run({
      {"no match inside a joined emoji", {{man, "M"}}, family, family},
      {"a joined emoji as a whole pattern", {{family, "family"}}, std::string(family).append(" ok").c_str(),
       "family ok"},
      {"a base letter does not match its accented form", {{"e", "E"}}, "e\xCC\x81 e", "e\xCC\x81 E"},
      {"no match across two flags", {{"\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB", "x"}},  // E F regional indicators
       "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",         // DE FR
       "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7"},
      {"CR LF is one character", {{"\r", "R"}}, "a\r\nb", "a\r\nb"},
  });
}

TEST(DictionaryReplacer, CanonicallyEquivalentTextMatches) {
  const char* precomposed = "caf\xC3\xA9";   // é as U+00E9
  const char* decomposed = "cafe\xCC\x81";   // e + U+0301
  run({
      {"precomposed pattern, decomposed text", {{precomposed, "coffee"}}, decomposed, "coffee"},
      {"decomposed pattern, precomposed text", {{decomposed, "coffee"}}, precomposed, "coffee"},
      {"case-sensitive too", {{precomposed, "coffee", true}}, decomposed, "coffee"},
      {"upper-case decomposed text", {{precomposed, "coffee"}}, "CAFE\xCC\x81", "coffee"},
      {"combining marks in another order", {{"a\xCC\x81\xCC\xA3", "x"}}, "a\xCC\xA3\xCC\x81", "x"},  // acute+dot below
      {"unmatched text is kept byte for byte", {{"zzz", "y"}}, decomposed, decomposed},
  });
}

TEST(DictionaryReplacer, LongestFirstLeftToRightWithoutRescanning) {
  run({
      {"longer pattern wins, listed last", {{"york", "York"}, {"new york", "New York"}}, "i love new york",
       "i love New York"},
      {"longer pattern wins, listed first", {{"new york", "New York"}, {"york", "York"}}, "i love new york",
       "i love New York"},
      {"replacements are not rescanned", {{"a", "b"}, {"b", "c"}}, "a b", "b c"},
      {"a replacement holding its own pattern", {{"hi", "hi hi"}}, "hi", "hi hi"},
      {"equal length: earlier in the list wins", {{"abc", "first"}, {"ABC", "second"}}, "abc", "first"},
      {"length counts characters, not bytes", {{"\xC3\xA9\xC3\xA9", "two"}, {"eee", "three"}}, "eee", "three"},
      {"matched text is not searched again", {{"new york", "NY"}, {"york", "Y"}}, "new york york", "NY Y"},
      {"empty pattern changes nothing", {{"", "x"}}, "a b", "a b"},
      {"empty text", {kGonnaKeep}, "", ""},
      {"no entries", {}, "gonna", "gonna"},
      {"pattern longer than the text", {{"gonna go", "x"}}, "gonna", "gonna"},
  });
}

TEST(DictionaryReplacer, OrdersEntriesOnceLongestFirstStably) {
  const auto entries = entriesOf({{"ab", "1"}, {"abcd", "2"}, {"cd", "3"}, {"\xC3\xA9\xC3\xA9\xC3\xA9", "4"}});
  const DictionaryReplacer replacer(entries);
  std::vector<std::string> order;
  for (const auto& e : replacer.entries()) order.push_back(e.replacement);
  EXPECT_EQ(order, (std::vector<std::string>{"2", "4", "1", "3"}));
}

// Random dictionaries over a small alphabet, so that patterns overlap, nest,
// share prefixes and suffixes, differ in case and in canonical form: every
// text comes out as the direct scan of every entry at every character gives it.
TEST(DictionaryReplacer, GivesWhatTheDirectScanGives) {
  const char* units[] = {"a", "b", "A", "B", "\xC3\xA9", "e\xCC\x81", "E\xCC\x81", "\xCC\x81", ".", " ", "-", "1"};
  std::mt19937 random(12);
  auto pick = [&](int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += units[random() % std::size(units)];
    return out;
  };
  for (int round = 0; round < 3000; ++round) {
    std::vector<DictionaryEntry> entries;
    const int entryCount = 1 + static_cast<int>(random() % 8);
    for (int i = 0; i < entryCount; ++i) {
      entries.push_back({Uuid::generate(), pick(static_cast<int>(random() % 4)), "<" + std::to_string(i) + ">",
                         random() % 2 == 0, random() % 2 == 0});
    }
    const std::string text = pick(static_cast<int>(random() % 30));
    const std::string expected = testing::DirectScanReplacer(entries).apply(text);
    ASSERT_EQ(DictionaryReplacer(entries).apply(text), expected) << "round " << round << ", text \"" << text << "\"";
  }
}

}  // namespace
}  // namespace quendrix
