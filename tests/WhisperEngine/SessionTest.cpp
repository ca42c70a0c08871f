// Whole transcriptions on a generated model: speech from espeak-ng in one piece and as growing prefixes, long audio
// in windows, short clips, the language and the no-speech probability against the reference, the temperature
// fallback, cancellation, refused and clipped input, and the working memory given back when idle.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>
#include <thread>

#include "Patience.h"
#include "TempDir.h"
#include "WhisperEngine/Kernels.h"
#include "WhisperEngine/ModelData.h"
#include "WhisperEngine/WhisperEngine.h"
#include "WhisperReference.h"

namespace quendrix::whisper {
namespace {

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::referenceUnavailableReason().empty()) return;
    dir_ = new quendrix::testing::TempDir();
    ASSERT_TRUE(testing::makeModel(*dir_ / "multi.bin", {"--wtype", "q8_0"}));
    auto loaded = Model::load(*dir_ / "multi.bin");
    ASSERT_TRUE(loaded) << loaded.error().message;
    model_ = new std::shared_ptr<const Model>(*loaded);
  }
  static void TearDownTestSuite() {
    delete model_;
    delete dir_;
    model_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (auto reason = testing::referenceUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    options_.threads = 4;
  }

  static std::vector<float> noise(double seconds, float amplitude, unsigned seed) {
    std::mt19937 random(seed);
    std::normal_distribution<float> normal(0.0f, amplitude);
    std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
    for (float& s : samples) s = normal(random);
    return samples;
  }

  // What every result must satisfy, whatever the weights: no special token in the text, segments in order and
  // inside the chunk, texts adding up to the whole.
  void expectWellFormed(const Result& r) const {
    const SpecialTokens& s = (*model_)->data().tokenizer.specials();
    std::string joined;
    float previousEnd = r.chunkStart;
    for (const Segment& segment : r.segments) {
      EXPECT_GE(segment.start, previousEnd - 1e-4f);
      EXPECT_GE(segment.end, segment.start);
      EXPECT_LE(segment.end, r.chunkEnd);
      for (int token : segment.tokens) EXPECT_TRUE(s.isText(token)) << token;
      joined += segment.text;
      previousEnd = segment.end;
    }
    EXPECT_EQ(joined, r.text);
    for (int token : r.tokens) EXPECT_TRUE(s.isText(token) || s.isTimestamp(token)) << token;
    EXPECT_EQ(r.text.find("<|"), std::string::npos);
    ASSERT_TRUE(r.language);
    EXPECT_EQ(r.language->size(), 2u);
  }

  static quendrix::testing::TempDir* dir_;
  static std::shared_ptr<const Model>* model_;
  DecodeOptions options_;
};
quendrix::testing::TempDir* SessionTest::dir_ = nullptr;
std::shared_ptr<const Model>* SessionTest::model_ = nullptr;

TEST_F(SessionTest, SpeechInOnePieceAndAsGrowingPrefixes) {
  const std::vector<float> speech =
      testing::synthesiseSpeech(dir_->path(), "Please write this down. The meeting moves to Thursday at three.");
  if (speech.empty()) GTEST_SKIP() << "espeak-ng or sox is missing";
  ASSERT_GT(speech.size(), 16000u * 2);
  Session session(*model_);
  options_.temperatureFallback = false;
  auto whole = session.transcribe(speech, options_);
  ASSERT_TRUE(whole) << whole.error().message;
  ASSERT_EQ(whole->size(), 1u);
  expectWellFormed(whole->front());
  EXPECT_FALSE(whole->front().segments.empty());
  EXPECT_FLOAT_EQ(whole->front().chunkEnd, static_cast<float>(speech.size()) / 16000.0f);

  // A streaming dictation transcribes everything captured so far, again and again, on one session.
  for (std::size_t length = 8000; length < speech.size(); length += 12000) {
    SCOPED_TRACE(length);
    auto partial = session.transcribe(std::span<const float>(speech).first(length), options_);
    ASSERT_TRUE(partial) << partial.error().message;
    ASSERT_EQ(partial->size(), 1u);
    expectWellFormed(partial->front());
  }
  // The same input on the same session gives the same answer: nothing of a pass leaks into the next.
  auto again = session.transcribe(speech, options_);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->front().tokens, whole->front().tokens);
}

TEST_F(SessionTest, LongAudioWithoutTimestampsIsCutAtQuietPoints) {
  // 65 s of noise with two half-second silences; each cut must fall inside one.
  std::vector<float> samples = noise(65.0, 0.1f, 3);
  const double gaps[] = {24.0, 49.0};
  for (double gap : gaps) {
    std::fill(samples.begin() + static_cast<long>(gap * 16000), samples.begin() + static_cast<long>((gap + 0.5) * 16000), 0.0f);
  }
  options_.temperatureFallback = false;
  options_.withoutTimestamps = true;
  options_.sampleLength = 8;
  Session session(*model_);
  auto results = session.transcribe(samples, options_);
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 3u);
  EXPECT_FLOAT_EQ(results->at(0).chunkStart, 0.0f);
  for (std::size_t i = 0; i < results->size(); ++i) {
    const Result& r = results->at(i);
    EXPECT_LE(r.chunkEnd - r.chunkStart, 30.0f);
    if (i + 1 < results->size()) {
      EXPECT_FLOAT_EQ(r.chunkEnd, results->at(i + 1).chunkStart);
      EXPECT_GE(r.chunkEnd, gaps[i]);
      EXPECT_LE(r.chunkEnd, gaps[i] + 0.5);
    }
    expectWellFormed(r);
    for (const Segment& s : r.segments) EXPECT_GE(s.start, r.chunkStart);
  }
  EXPECT_FLOAT_EQ(results->back().chunkEnd, 65.0f);
}

TEST_F(SessionTest, TimestampedWindowsFollowOneAnotherToTheEnd) {
  // Random weights stop anywhere; whatever they do, the windows must cover the audio once, in order.
  const std::vector<float> samples = noise(65.0, 0.1f, 3);
  options_.temperatureFallback = false;
  options_.sampleLength = 8;
  Session session(*model_);
  auto results = session.transcribe(samples, options_);
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_GE(results->size(), 3u);
  float expectedStart = 0.0f;
  for (const Result& r : *results) {
    EXPECT_FLOAT_EQ(r.chunkStart, expectedStart);
    EXPECT_GT(r.chunkEnd, r.chunkStart);
    EXPECT_LE(r.chunkEnd - r.chunkStart, 30.0f);
    expectWellFormed(r);
    expectedStart = r.chunkEnd;
  }
  EXPECT_FLOAT_EQ(results->back().chunkEnd, 65.0f);
}

TEST_F(SessionTest, ShortClipsEachGiveOneResult) {
  Session session(*model_);
  options_.temperatureFallback = false;
  options_.sampleLength = 16;
  for (double seconds : {0.01, 0.5, 1.0, 29.99, 30.0}) {
    SCOPED_TRACE(seconds);
    const std::vector<float> samples = noise(seconds, 0.2f, 5);
    auto results = session.transcribe(samples, options_);
    ASSERT_TRUE(results) << results.error().message;
    ASSERT_EQ(results->size(), 1u);
    expectWellFormed(results->front());
  }
  auto none = session.transcribe({}, options_);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(SessionTest, LanguageAndNoSpeechProbabilityComeFromTheFirstPosition) {
  // The reference's logits after the start token, over the same 10 s encoder window the session uses for 2 s.
  const auto refDir = dir_->path() / "ref-sot";
  std::string output;
  ASSERT_TRUE(testing::runReference({"--model", (dir_->path() / "multi.bin").string(), "--tone", "2",
                                     "--write-audio", (dir_->path() / "tone.f32").string(), "--out-dir",
                                     refDir.string(), "--cross-kv", "f16", "--audio-ctx", "500", "--prefix", "50258"},
                                    &output))
      << output;
  const std::vector<float> logits = testing::readFloats(refDir / "logits.f32");
  const SpecialTokens& s = (*model_)->data().tokenizer.specials();
  ASSERT_EQ(logits.size(), static_cast<std::size_t>(s.vocabularySize));
  const auto firstLanguage = logits.begin() + s.firstLanguage;
  const int expectedLanguage = static_cast<int>(std::max_element(firstLanguage, firstLanguage + 99) - firstLanguage);
  double sum = 0.0;
  const float top = *std::max_element(logits.begin(), logits.end());
  for (float l : logits) sum += std::exp(static_cast<double>(l - top));
  const double noSpeech = std::exp(static_cast<double>(logits[s.noSpeech] - top)) / sum;

  Session session(*model_);
  options_.temperatureFallback = false;
  options_.sampleLength = 4;
  auto results = session.transcribe(testing::readFloats(dir_->path() / "tone.f32"), options_);
  ASSERT_TRUE(results) << results.error().message;
  EXPECT_EQ(results->front().language, std::string(languageCode(expectedLanguage)));
  // f32 products agree to float rounding; bfloat16 and integer products move the logits by up to about 1 % of
  // their scale, so the probability by a few per cent.
  const bool f32Products = productKind((*model_)->data().decoder.front().mlpUp.weight->type) == ProductKind::f32 &&
                           productKind((*model_)->data().encoder.front().mlpUp.weight->type) == ProductKind::f32;
  EXPECT_NEAR(results->front().noSpeechProbability, noSpeech, (f32Products ? 1e-4 : 5e-2) * noSpeech + 1e-9);

  // A language given by the caller is used as it is.
  options_.language = "de";
  results = session.transcribe(testing::readFloats(dir_->path() / "tone.f32"), options_);
  ASSERT_TRUE(results);
  EXPECT_EQ(results->front().language, std::string("de"));
}

TEST_F(SessionTest, PoorAttemptsAreRetriedHotterUpToFiveTimes) {
  const std::vector<float> samples = noise(2.0, 0.2f, 9);
  Session session(*model_);
  options_.sampleLength = 24;
  options_.temperatureFallback = false;
  auto greedy = session.transcribe(samples, options_);
  ASSERT_TRUE(greedy);
  // Random weights make every attempt look poor, so that the whole ladder is climbed.
  ASSERT_LT(greedy->front().averageLogProb, options_.logProbThreshold);
  EXPECT_EQ(greedy->front().temperature, 0.0f);

  options_.temperatureFallback = true;
  auto retried = session.transcribe(samples, options_);
  ASSERT_TRUE(retried);
  EXPECT_NEAR(retried->front().temperature, 1.0f, 1e-5f);  // 0 + 5 x 0.2
  expectWellFormed(retried->front());
  // Sampling above temperature 0 is repeatable for one seed.
  auto repeated = session.transcribe(samples, options_);
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->front().tokens, retried->front().tokens);

  options_.temperatureFallbackCount = 2;
  retried = session.transcribe(samples, options_);
  ASSERT_TRUE(retried);
  EXPECT_NEAR(retried->front().temperature, 0.4f, 1e-5f);
}

TEST_F(SessionTest, CancellationAndRefusedInput) {
  Session session(*model_);
  std::stop_source stop;
  stop.request_stop();
  auto cancelled = session.transcribe(noise(1.0, 0.1f, 1), options_, stop.get_token());
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().code, EngineError::Code::cancelled);

  struct Case {
    const char* name;
    std::vector<float> samples;
    DecodeOptions options;
  };
  std::vector<Case> cases;
  cases.push_back({"not a number", {0.0f, NAN, 0.0f}, {}});
  cases.push_back({"infinity", {INFINITY}, {}});
  cases.push_back({"unknown language", {0.0f}, {}});
  cases.back().options.language = "xx";
  cases.push_back({"negative temperature", {0.0f}, {}});
  cases.back().options.temperature = -1.0f;
  cases.push_back({"no tokens", {0.0f}, {}});
  cases.back().options.sampleLength = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = session.transcribe(c.samples, c.options);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, EngineError::Code::invalidInput);
  }
}

TEST_F(SessionTest, HugeSamplesAreClippedNotTurnedIntoNaN) {
  // Finite samples of any size must give finite scores and the text of the same audio clipped to [-1, 1].
  std::vector<float> huge = noise(2.0, 0.2f, 8);
  for (std::size_t i = 0; i < huge.size(); i += 97) huge[i] = (i / 97) % 2 ? 3e38f : -3e38f;
  std::vector<float> clipped = huge;
  for (float& sample : clipped) sample = std::clamp(sample, -1.0f, 1.0f);
  options_.temperatureFallback = false;
  options_.sampleLength = 16;
  Session session(*model_);
  auto fromHuge = session.transcribe(huge, options_);
  auto fromClipped = session.transcribe(clipped, options_);
  ASSERT_TRUE(fromHuge) << fromHuge.error().message;
  ASSERT_TRUE(fromClipped) << fromClipped.error().message;
  const Result& r = fromHuge->front();
  EXPECT_TRUE(std::isfinite(r.averageLogProb));
  EXPECT_TRUE(std::isfinite(r.noSpeechProbability));
  EXPECT_EQ(r.tokens, fromClipped->front().tokens);
  EXPECT_FLOAT_EQ(r.averageLogProb, fromClipped->front().averageLogProb);
}

TEST_F(SessionTest, WorkingMemoryIsGivenBackWhenIdle) {
  options_.temperatureFallback = false;
  options_.sampleLength = 4;
  const std::vector<float> clip = noise(1.0, 0.2f, 12);
  struct Case {
    const char* name;
    std::chrono::milliseconds idle;
    bool heldAfterRun;
    bool heldLater;
  };
  for (const Case& c : {Case{"after a while", std::chrono::milliseconds(300), true, false},
                        Case{"at once", std::chrono::milliseconds(0), false, false},
                        Case{"never", std::chrono::milliseconds(-1), true, true}}) {
    SCOPED_TRACE(c.name);
    Session session(*model_, c.idle);
    ASSERT_TRUE(session.transcribe(clip, options_));
    const std::size_t heldAfterRun = session.workingMemoryBytes();
    EXPECT_EQ(heldAfterRun > 0, c.heldAfterRun);
    // A second run right away finds its arrays (or builds them again) and gives the same answer.
    auto first = session.transcribe(clip, options_);
    ASSERT_TRUE(first);
    const auto deadline = std::chrono::steady_clock::now() + quendrix::testing::kMustHappenWithin;
    while (session.workingMemoryBytes() > 0 && c.heldAfterRun && !c.heldLater &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (c.heldLater) std::this_thread::sleep_for(std::chrono::milliseconds(400));  // time to give back wrongly
    EXPECT_EQ(session.workingMemoryBytes() > 0, c.heldLater);
    // Prepared for a transcription that is coming: the arrays given back while idle are there again, and given
    // back once more when nothing comes; prepared once more, they are all the next run needs (it allocates nothing
    // more). A session that keeps nothing (at once) or keeps everything (never) is left as it is.
    const std::size_t before = session.workingMemoryBytes();
    session.prepare();
    std::size_t prepared = session.workingMemoryBytes();
    if (c.heldAfterRun && !c.heldLater) {
      EXPECT_GT(prepared, heldAfterRun / 2);
      const auto again = std::chrono::steady_clock::now() + quendrix::testing::kMustHappenWithin;
      while (session.workingMemoryBytes() > 0 && std::chrono::steady_clock::now() < again) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_EQ(session.workingMemoryBytes(), 0u) << "prepared arrays were never given back";
      session.prepare();
      prepared = session.workingMemoryBytes();
    } else {
      EXPECT_EQ(prepared, before);
    }
    auto again = session.transcribe(clip, options_);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().tokens, first->front().tokens);
    if (c.heldAfterRun && !c.heldLater) {
      EXPECT_EQ(session.workingMemoryBytes(), prepared) << "the run had to build arrays of its own";
    }
  }
}

TEST_F(SessionTest, SessionsOnOneModelRunSideBySide) {
  // One shared model, one session per thread: each must give what a session alone gives.
  options_.temperatureFallback = false;
  options_.sampleLength = 20;
  options_.threads = 2;
  const std::vector<std::vector<float>> clips = {noise(1.0, 0.2f, 21), noise(3.0, 0.2f, 22), noise(2.0, 0.2f, 23)};
  std::vector<std::vector<int>> alone;
  for (const auto& clip : clips) {
    Session session(*model_);
    auto results = session.transcribe(clip, options_);
    ASSERT_TRUE(results);
    alone.push_back(results->front().tokens);
  }
  std::vector<std::vector<int>> together(clips.size());
  {
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < clips.size(); ++i) {
      threads.emplace_back([&, i] {
        Session session(*model_);
        for (int pass = 0; pass < 2; ++pass) {
          auto results = session.transcribe(clips[i], options_);
          if (results) together[i] = results->front().tokens;
        }
      });
    }
  }
  EXPECT_EQ(together, alone);
}

TEST_F(SessionTest, EnglishOnlyModelsSpeakEnglishOnly) {
  ASSERT_TRUE(testing::makeModel(*dir_ / "en.bin", {"--vocab", "en", "--layers", "1"}));
  auto model = Model::load(*dir_ / "en.bin");
  ASSERT_TRUE(model) << model.error().message;
  Session session(*model);
  options_.temperatureFallback = false;
  options_.sampleLength = 16;
  auto results = session.transcribe(noise(1.5, 0.2f, 4), options_);
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().language, std::string("en"));
  for (int token : results->front().tokens) EXPECT_NE(token, 50257) << "the start token is never sampled";

  options_.language = "de";
  auto refused = session.transcribe(noise(1.0, 0.2f, 4), options_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, EngineError::Code::invalidInput);
}

}  // namespace
}  // namespace quendrix::whisper
