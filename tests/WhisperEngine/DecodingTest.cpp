// Decoding rules that trained weights rely on, shown where random weights cannot show them: the encoder window,
// where a window ends and the next begins, and the repetition guard, as tables over token ids; then whole
// transcriptions on generated models whose decoder says a chosen sentence whatever the audio.

#include <gtest/gtest.h>

#include <random>

#include "TempDir.h"
#include "WhisperEngine/ModelData.h"
#include "WhisperEngine/Seeking.h"
#include "WhisperEngine/WhisperEngine.h"
#include "WhisperReference.h"

namespace quendrix::whisper {
namespace {

TEST(EncoderWindowTest, ClipPlusTwoSecondsInWholeSecondsNeverUnderTheMinimum) {
  struct Case {
    const char* name;
    double seconds;
    int minimum;
    bool full;
    int frames;
  };
  const Case cases[] = {
      {"one sample", 1.0 / 16000, 10, false, 1000},
      {"5 s clip: the 10 s minimum", 5.0, 10, false, 1000},
      {"8 s clip: exactly 10 s", 8.0, 10, false, 1000},
      {"8.01 s clip: 11 s", 8.01, 10, false, 1100},
      {"27.5 s clip: 30 s", 27.5, 10, false, 3000},
      {"29 s clip: never past the model's window", 29.0, 10, false, 3000},
      {"minimum 20", 5.0, 20, false, 2000},
      {"minimum 0: the clip plus 1 s", 5.0, 0, false, 600},
      {"minimum 0, 4.2 s clip", 4.2, 0, false, 600},
      {"full window", 2.0, 10, true, 3000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DecodeOptions options;
    options.minimumEncoderWindowSeconds = c.minimum;
    options.fullEncoderWindow = c.full;
    EXPECT_EQ(encoderWindowFrames(static_cast<std::size_t>(c.seconds * 16000 + 0.5), options, 3000), c.frames);
  }
}

class TokenSequenceTest : public ::testing::Test {
 protected:
  const SpecialTokens s = *specialTokensFor(51865);
  int ts(int step) const { return s.timestampBegin + step; }
};

TEST_F(TokenSequenceTest, AWindowEndsAfterItsLastCompleteSegment) {
  constexpr int A = 1000, B = 1001;
  struct Case {
    const char* name;
    std::vector<int> tokens;
    bool hitLimit;
    std::size_t kept;
    int seekSteps;
  };
  const Case cases[] = {
      {"closed last segment: the window is done", {ts(0), A, ts(50), ts(50), B, ts(90)}, false, 6, -1},
      {"text after the last pair is decoded again from there", {ts(0), A, ts(50), ts(50), B}, false, 3, 50},
      {"the token limit inside a segment", {ts(0), A, ts(50), ts(50), B, B, B}, true, 3, 50},
      {"the token limit right after a closing timestamp", {ts(0), A, ts(50), ts(50), B, ts(90)}, true, 6, 90},
      {"ending on a pair", {ts(0), A, ts(50), ts(50)}, false, 3, 50},
      {"no complete segment: all of it", {ts(0), A, B}, true, 3, -1},
      {"no timestamps at all", {A, B}, false, 2, -1},
      {"nothing", {}, false, 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const WindowEnd end = windowEnd(c.tokens, s, c.hitLimit);
    EXPECT_EQ(end.keptTokens, c.kept);
    EXPECT_EQ(end.seekSteps, c.seekSteps);
  }
}

TEST_F(TokenSequenceTest, ARepeatedTailIsFoundAfterItsFirstCopy) {
  constexpr int A = 1000, B = 1001, C = 1002, D = 1003;
  struct Case {
    const char* name;
    std::vector<int> tokens;
    std::size_t start;
  };
  const Case cases[] = {
      {"one token over and over", {D, A, A, A, A, A}, 2},
      {"a phrase, cut off by the limit", {D, A, B, C, A, B, C, A, B, C, A, B}, 4},
      {"timestamps between copies differ", {ts(0), A, B, ts(40), ts(40), A, B, ts(80), ts(80), A, B}, 4},
      {"the shortest period wins", {A, B, A, B, A, B, A, B}, 2},
      {"nothing repeats", {A, B, C, D}, 4},
      {"one copy too few", {D, A, B, C, A, B}, 6},
      {"empty", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(repeatedTailStart(c.tokens, s), c.start);
  }
}

// Whole transcriptions on models that say a chosen sentence (make_model.py --say), English-only, with the
// reduced dimensions of the test preset.
class SaysSentenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::referenceUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    options_.threads = 2;
  }

  std::shared_ptr<const Model> modelSaying(const std::string& sentence) {
    const auto path = dir_ / ("says-" + std::to_string(models_++) + ".bin");
    EXPECT_TRUE(testing::makeModel(path, {"--vocab", "en", "--say", sentence}));
    auto model = Model::load(path);
    EXPECT_TRUE(model) << model.error().message;
    return model ? *model : nullptr;
  }

  static std::vector<float> noise(double seconds) {
    std::mt19937 random(11);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (float& s : samples) s = normal(random);
    return samples;
  }

  quendrix::testing::TempDir dir_;
  int models_ = 0;
  DecodeOptions options_;
};

TEST_F(SaysSentenceTest, TheSentenceComesOutWhateverTheWindow) {
  auto model = modelSaying("<|0.00|>Hello world. This is a dictation test.");
  ASSERT_TRUE(model);
  Session session(model);
  struct Case {
    const char* name;
    bool withoutTimestamps, fullWindow;
    int minimumWindow;
  };
  for (const Case& c : {Case{"default", false, false, 10}, Case{"no timestamps", true, false, 10},
                        Case{"full window", false, true, 10}, Case{"clip plus 1 s", false, false, 0}}) {
    SCOPED_TRACE(c.name);
    options_.withoutTimestamps = c.withoutTimestamps;
    options_.fullEncoderWindow = c.fullWindow;
    options_.minimumEncoderWindowSeconds = c.minimumWindow;
    auto results = session.transcribe(noise(3.0), options_);
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 1u);
    EXPECT_EQ(results->front().text, "Hello world. This is a dictation test.");
    EXPECT_EQ(results->front().repeatedTokensDropped, 0);
  }
}

TEST_F(SaysSentenceTest, TheFirstTimestampIsAtMostTheInitialLimit) {
  // A model that would open at 15 s skips the first 15 s of speech.
  auto model = modelSaying("<|15.00|>Hello world.");
  ASSERT_TRUE(model);
  Session session(model);
  options_.temperatureFallback = false;
  auto limited = session.transcribe(noise(20.0), options_);
  ASSERT_TRUE(limited) << limited.error().message;
  ASSERT_FALSE(limited->front().segments.empty());
  EXPECT_LE(limited->front().segments.front().start, 1.0f);
  EXPECT_EQ(limited->front().text, "Hello world.");

  options_.maxInitialTimestamp = 0.0f;  // no limit
  auto unlimited = session.transcribe(noise(20.0), options_);
  ASSERT_TRUE(unlimited) << unlimited.error().message;
  ASSERT_FALSE(unlimited->front().segments.empty());
  EXPECT_FLOAT_EQ(unlimited->front().segments.front().start, 15.0f);
}

TEST_F(SaysSentenceTest, TextPastTheTokenLimitOrAnOpenSegmentIsDecodedInTheNextWindow) {
  // 15 tokens close "Hello world." at 1 s and open the next segment; the sentence goes on after that.
  auto model = modelSaying("<|0.00|>Hello world.<|1.00|><|1.00|> This is a dictation test.");
  ASSERT_TRUE(model);
  Session session(model);
  struct Case {
    const char* name;
    int sampleLength;
    const char* lastText;
  };
  // Each window closes its first segment at 1 s, so the next window starts 1 s later; the last window has no audio
  // after its first segment and keeps all it decoded.
  for (const Case& c : {Case{"stopped by the token limit", 20, "Hello world. This"},
                        Case{"stopped with the last segment open", 224, "Hello world. This is a dictation test."}}) {
    SCOPED_TRACE(c.name);
    options_.sampleLength = c.sampleLength;
    auto results = session.transcribe(noise(3.0), options_);
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 3u);
    for (std::size_t i = 0; i < results->size(); ++i) {
      const Result& r = results->at(i);
      SCOPED_TRACE(i);
      EXPECT_FLOAT_EQ(r.chunkStart, static_cast<float>(i));
      EXPECT_FLOAT_EQ(r.chunkEnd, i + 1 < results->size() ? static_cast<float>(i + 1) : 3.0f);
      ASSERT_FALSE(r.segments.empty());
      EXPECT_EQ(r.segments.front().text, "Hello world.");
      EXPECT_FLOAT_EQ(r.segments.front().start, static_cast<float>(i));
      EXPECT_FLOAT_EQ(r.segments.front().end, static_cast<float>(i + 1));
      EXPECT_EQ(r.text, i + 1 < results->size() ? std::string("Hello world.") : std::string(c.lastText));
    }
  }
}

TEST_F(SaysSentenceTest, ARepeatingPassKeepsOneCopy) {
  std::string sentence = "<|0.00|>";
  for (int i = 0; i < 60; ++i) sentence += "Go on. ";
  auto model = modelSaying(sentence);
  ASSERT_TRUE(model);
  Session session(model);
  for (bool withoutTimestamps : {false, true}) {
    SCOPED_TRACE(withoutTimestamps);
    options_.withoutTimestamps = withoutTimestamps;
    auto results = session.transcribe(noise(4.0), options_);
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 1u);
    const Result& r = results->front();
    EXPECT_GT(r.compressionRatio, options_.compressionRatioThreshold);
    EXPECT_EQ(r.text, "Go on. ");
    EXPECT_GT(r.repeatedTokensDropped, 200);
    EXPECT_FLOAT_EQ(r.chunkEnd, 4.0f);
  }
}

}  // namespace
}  // namespace quendrix::whisper
