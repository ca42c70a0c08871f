// The token rules and the vocabulary layouts, on the real vocabulary sizes.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "WhisperEngine/Sampler.h"
#include "WhisperEngine/Tokenizer.h"

namespace quendrix::whisper {
namespace {

TEST(TokenizerTest, SpecialTokensOfTheThreeVocabularies) {
  struct Case {
    int size;
    Vocabulary kind;
    int eot, sot, languages, translate, transcribe, noSpeech, noTimestamps, timestampBegin;
  };
  const Case cases[] = {
      {51864, Vocabulary::englishOnly, 50256, 50257, 99, 50357, 50358, 50361, 50362, 50363},
      {51865, Vocabulary::multilingual, 50257, 50258, 99, 50358, 50359, 50362, 50363, 50364},
      {51866, Vocabulary::multilingualV3, 50257, 50258, 100, 50359, 50360, 50363, 50364, 50365},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Vocabulary kind{};
    const auto s = specialTokensFor(c.size, &kind);
    ASSERT_TRUE(s);
    EXPECT_EQ(kind, c.kind);
    EXPECT_EQ(s->endOfText, c.eot);
    EXPECT_EQ(s->startOfTranscript, c.sot);
    EXPECT_EQ(s->languageCount, c.languages);
    EXPECT_EQ(s->translate, c.translate);
    EXPECT_EQ(s->transcribe, c.transcribe);
    EXPECT_EQ(s->noSpeech, c.noSpeech);
    EXPECT_EQ(s->noTimestamps, c.noTimestamps);
    EXPECT_EQ(s->timestampBegin, c.timestampBegin);
    // 1501 timestamps, 0.00 s to 30.00 s, fill the vocabulary to its end.
    EXPECT_EQ(s->timestampBegin + 1500, c.size - 1);
  }
  EXPECT_FALSE(specialTokensFor(51867));
  EXPECT_EQ(languageCode(0), "en");
  EXPECT_EQ(languageCode(99), "yue");
  EXPECT_EQ(languageIndex("de"), 2);
  EXPECT_EQ(languageIndex("klingon"), -1);
}

TEST(TokenizerTest, DecodesTextTokensOnlyAndNamesTheOthers) {
  const SpecialTokens s = *specialTokensFor(51865);
  std::vector<std::string> vocabulary(50257);
  vocabulary[1] = "\"";
  vocabulary[220] = " ";
  vocabulary[1000] = "Hel";
  vocabulary[1001] = "lo";
  vocabulary[1002] = "\xc3";  // the two halves of "é" in two tokens join into valid UTF-8
  vocabulary[1003] = "\xa9";
  const Tokenizer tokenizer(vocabulary, s);
  EXPECT_EQ(tokenizer.decode({s.startOfTranscript, s.firstLanguage, s.transcribe, s.timestampBegin, 220, 1000, 1001,
                              1002, 1003, s.timestampBegin + 50, s.endOfText, 60000}),
            " Hello\xc3\xa9");
  EXPECT_EQ(tokenizer.describe(s.timestampBegin + 21), "<|0.42|>");
  EXPECT_EQ(tokenizer.describe(s.firstLanguage + 2), "<|de|>");
  EXPECT_EQ(tokenizer.describe(s.endOfText), "<|endoftext|>");
  EXPECT_EQ(tokenizer.find(" "), 220);
}

TEST(TokenizerTest, FindsTheTokensThatAreNeverSpeech) {
  std::vector<std::string> vocabulary(50257, "word");
  vocabulary[7] = "(";
  vocabulary[8] = " [";
  vocabulary[9] = "\xe2\x99\xaa";  // a music sign
  vocabulary[10] = " -";
  vocabulary[11] = "-";   // a dash inside words stays
  vocabulary[12] = "((";
  vocabulary[13] = "(a";
  const Tokenizer tokenizer(vocabulary, *specialTokensFor(51865));
  EXPECT_EQ(tokenizer.nonSpeechTokens(), (std::vector<int>{7, 8, 9, 10, 12}));

  // The sampler keeps them out whatever the model prefers.
  const SpecialTokens s = tokenizer.specials();
  std::vector<float> logits(s.vocabularySize, 0.0f);
  for (int t = 7; t <= 13; ++t) logits[t] = 10.0f;
  SamplingRules rules;
  rules.timestamps = false;
  rules.suppressBlank = false;
  rules.suppressed = &tokenizer.nonSpeechTokens();
  applyRules(logits, {1}, s, rules);
  std::mt19937_64 random(1);
  const int chosen = chooseToken(logits, 0.0f, 1, random);
  EXPECT_TRUE(chosen == 11 || chosen == 13) << chosen;
}

TEST(TokenizerTest, ByteLevelSpellingsBecomeBytes) {
  EXPECT_EQ(fromByteLevelText("\xc4\xa0hello"), " hello");  // U+0120 is the space
  EXPECT_EQ(fromByteLevelText("\xc4\x8a"), "\n");           // U+010A is the newline
  EXPECT_EQ(fromByteLevelText("\xc3\x83\xc2\xa9"), "\xc3\xa9");
  EXPECT_FALSE(fromByteLevelText("\xe2\x82\xac"));  // a three-byte character is no byte-level spelling

  // A vocabulary stored in that spelling (the space token reads U+0120) is turned into bytes on load.
  std::vector<std::string> vocabulary(50257, "a");
  vocabulary[220] = "\xc4\xa0";
  vocabulary[300] = "\xc4\xa0the";
  const Tokenizer tokenizer(vocabulary, *specialTokensFor(51865));
  EXPECT_EQ(tokenizer.decode({300, 220}), " the ");
}

class RulesTest : public ::testing::Test {
 protected:
  const SpecialTokens s = *specialTokensFor(51865);
  int ts(int step) const { return s.timestampBegin + step; }
  static bool allowed(const std::vector<float>& logits, int token) { return std::isfinite(logits[token]); }

  // Flat logits with text slightly ahead, so that only the rules decide what is allowed.
  std::vector<float> flat() const {
    std::vector<float> logits(s.vocabularySize, 0.0f);
    for (int t = 0; t < s.endOfText; ++t) logits[t] = 5.0f;
    return logits;
  }
};

TEST_F(RulesTest, TimestampsComeInPairsAndNeverGoBack) {
  constexpr int kText = 1000;
  struct Case {
    const char* name;
    std::vector<int> sampled;
    bool text, end;
    int firstTimestamp;  // lowest allowed timestamp step, or -1 when none is allowed
  };
  const Case cases[] = {
      {"start: a timestamp opens", {}, false, false, 0},
      {"after the opening timestamp: text or the end", {ts(0)}, true, true, -1},
      {"inside a segment: text, the end or a later timestamp", {ts(0), kText}, true, true, 1},
      {"after a closing timestamp: the next opening one or the end", {ts(0), kText, ts(40)}, false, true, 40},
      {"after a pair: text", {ts(0), kText, ts(40), ts(40)}, true, true, -1},
      {"a later segment cannot start before the last", {ts(0), kText, ts(40), ts(41), kText}, true, true, 42},
  };
  SamplingRules rules;
  rules.suppressBlank = false;
  rules.lastTimestamp = 1500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> logits = flat();
    // Make timestamps unlikely, so that the "timestamps together beat text" rule stays out of these cases.
    for (int t = s.timestampBegin; t < s.vocabularySize; ++t) logits[t] = -20.0f;
    applyRules(logits, c.sampled, s, rules);
    EXPECT_EQ(allowed(logits, kText), c.text);
    EXPECT_EQ(allowed(logits, s.endOfText), c.end);
    int first = -1;
    for (int step = 0; step <= 1500; ++step) {
      if (allowed(logits, ts(step))) {
        first = step;
        break;
      }
    }
    EXPECT_EQ(first, c.firstTimestamp);
  }
}

TEST_F(RulesTest, TheFirstTimestampIsAtMostTheInitialLimit) {
  struct Case {
    const char* name;
    std::vector<int> sampled;
    int limit;       // SamplingRules::maxInitialTimestamp
    int favourite;   // the timestamp step the logits prefer
    int chosen;
  };
  const Case cases[] = {
      {"a late start is refused", {}, 50, 750, -1},
      {"no limit", {}, -1, 750, 750},
      {"an early start stands", {}, 50, 20, 20},
      {"the limit itself", {}, 50, 50, 50},
      {"later timestamps are free", {ts(0), 1000}, 50, 750, 750},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SamplingRules rules;
    rules.lastTimestamp = 1500;
    rules.maxInitialTimestamp = c.limit;
    std::vector<float> logits(s.vocabularySize, -10.0f);
    for (int step = 0; step <= 1500; ++step) logits[ts(step)] = -5.0f;
    logits[ts(c.favourite)] = 10.0f;
    applyRules(logits, c.sampled, s, rules);
    std::mt19937_64 random(1);
    const int chosen = chooseToken(logits, 0.0f, 1, random);
    ASSERT_TRUE(s.isTimestamp(chosen));
    if (c.chosen >= 0) {
      EXPECT_EQ(chosen, ts(c.chosen));
    } else {
      EXPECT_LE(chosen, ts(c.limit));
      EXPECT_FALSE(allowed(logits, ts(c.limit + 1)));
    }
  }
}

TEST_F(RulesTest, SpecialTokensNeverReachTheText) {
  SamplingRules rules;
  rules.lastTimestamp = 150;  // 3 s of encoded audio
  std::vector<float> logits = flat();
  for (int t = s.endOfText; t < s.vocabularySize; ++t) logits[t] = 50.0f;  // the model prefers them all
  applyRules(logits, {ts(0), 1000}, s, rules);
  for (int t : {s.startOfTranscript, s.firstLanguage, s.firstLanguage + 98, s.translate, s.transcribe, s.startOfLm,
                s.startOfPrevious, s.noSpeech, s.noTimestamps}) {
    EXPECT_FALSE(allowed(logits, t)) << t;
  }
  EXPECT_TRUE(allowed(logits, ts(150)));
  EXPECT_FALSE(allowed(logits, ts(151))) << "a timestamp past the encoded audio";
}

TEST_F(RulesTest, BlankStartAndTimestampsSwitchedOff) {
  SamplingRules rules;
  rules.timestamps = false;
  rules.blankToken = 220;
  std::vector<float> logits = flat();
  applyRules(logits, {}, s, rules);
  EXPECT_FALSE(allowed(logits, 220));
  EXPECT_FALSE(allowed(logits, s.endOfText));
  EXPECT_FALSE(allowed(logits, ts(0)));
  EXPECT_TRUE(allowed(logits, 221));
  logits = flat();
  applyRules(logits, {221}, s, rules);
  EXPECT_TRUE(allowed(logits, 220));
  EXPECT_TRUE(allowed(logits, s.endOfText));
}

TEST_F(RulesTest, ManyLikelyTimestampsTogetherWinOverTheBestText) {
  SamplingRules rules;
  rules.lastTimestamp = 1500;
  std::vector<float> logits(s.vocabularySize, -30.0f);
  logits[1000] = 0.0f;
  // Each timestamp is less likely than the text token, but 1501 of them at -3 weigh e^-3 * 1501, about 75 times
  // as much.
  for (int t = s.timestampBegin; t < s.vocabularySize; ++t) logits[t] = -3.0f;
  applyRules(logits, {ts(0), 1000}, s, rules);
  EXPECT_FALSE(allowed(logits, 1000));
  EXPECT_TRUE(allowed(logits, ts(10)));
}

TEST(ChooseTokenTest, GreedyAtZeroAndOnlyTheTopKAbove) {
  std::vector<float> logits = {0.0f, 3.0f, 2.9f, 2.8f, -INFINITY, 1.0f};
  std::mt19937_64 random(7);
  EXPECT_EQ(chooseToken(logits, 0.0f, 5, random), 1);
  std::vector<int> seen(logits.size());
  for (int i = 0; i < 2000; ++i) ++seen[chooseToken(logits, 1.0f, 3, random)];
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
  EXPECT_GT(seen[3], 0);
  EXPECT_EQ(seen[0] + seen[4] + seen[5], 0) << "outside the top 3";
}

}  // namespace
}  // namespace quendrix::whisper
