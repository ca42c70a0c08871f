// The engine's stages against an independent numpy forward pass on random-weight models of the real file layout:
// mel spectrogram, encoder output, decoder logits at every prompt position (all at once and one token at a time
// through the key/value cache), and the tokens of greedy decoding through the whole Session.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>

#include "TempDir.h"
#include "TerminationReport.h"
#include "WhisperEngine/Decoder.h"
#include "WhisperEngine/Encoder.h"
#include "WhisperEngine/Mel.h"
#include "WhisperEngine/ModelData.h"
#include "WhisperEngine/WhisperEngine.h"
#include "WhisperReference.h"

namespace quendrix::whisper {
namespace {

using testing::readFloats;
using testing::readInts;

// These runs take a while on a loaded machine; one that another program ends says who did.
const bool kReportsWhoEndsIt = (testing::reportTerminationSenders(), true);

// Largest absolute difference, and the largest absolute reference value for scale.
struct Difference {
  float worst = 0.0f;
  float scale = 0.0f;
  std::size_t at = 0;
};

Difference compare(const float* actual, const float* expected, std::size_t count) {
  Difference d;
  for (std::size_t i = 0; i < count; ++i) {
    const float diff = std::fabs(actual[i] - expected[i]);
    if (!(diff <= d.worst)) {  // also catches NaN
      d.worst = std::isnan(diff) ? INFINITY : diff;
      d.at = i;
    }
    d.scale = std::max(d.scale, std::fabs(expected[i]));
  }
  return d;
}

struct OracleCase {
  const char* name;
  std::vector<std::string> modelOptions;
  int audioContext;  // 0: the file's own (full 30 s window)
};

// Tolerances against the float64 reference: mel values lie in about [-1.5, 1.5] and are compared absolutely; the
// encoder output and the logits relative to their largest magnitude. Float32 arithmetic stays near 1e-6 here;
// a tanh GELU in place of the exact one, or a missing scale, shows up at 1e-3 or more. Products that round their
// inputs are looser: bfloat16 keeps 8 bits of each value (seen: 0.4 %), the integer products quantize the
// activations to 8 bits per block of 32 (seen: 0.7-0.9 %), as engines that multiply quantized weights in integers
// do; CTest runs this file once more with f32 products everywhere.
constexpr float kMelTolerance = 1e-4f;
float relativeTolerance(TensorType weights) {
  switch (productKind(weights)) {
    case ProductKind::integer: return 1e-2f;
    case ProductKind::bf16: return 6e-3f;
    case ProductKind::f32: break;
  }
  return 1e-4f;
}
constexpr int kGreedyTokens = 12;

class WhisperOracleTest : public ::testing::TestWithParam<OracleCase> {
 protected:
  void SetUp() override {
    if (auto reason = testing::referenceUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  }
  quendrix::testing::TempDir dir_;
};

TEST_P(WhisperOracleTest, StagesAndGreedyTokensMatchTheReference) {
  const OracleCase& c = GetParam();
  const auto modelPath = dir_ / "model.bin";
  ASSERT_TRUE(testing::makeModel(modelPath, c.modelOptions));
  const auto refDir = dir_ / "ref";
  std::string output;
  ASSERT_TRUE(testing::runReference({"--model", modelPath.string(), "--tone", "2", "--write-audio",
                                     (dir_ / "tone.f32").string(), "--out-dir", refDir.string(), "--cross-kv", "f16", "--audio-ctx",
                                     std::to_string(c.audioContext), "--greedy", std::to_string(kGreedyTokens),
                                     "--text-only"},
                                    &output))
      << output;
  const auto shapes = nlohmann::json::parse(std::ifstream(refDir / "shapes.json"));
  const std::vector<float> samples = readFloats(dir_ / "tone.f32");

  auto loaded = Model::load(modelPath);
  ASSERT_TRUE(loaded) << loaded.error().message;
  const std::shared_ptr<const Model> model = *loaded;
  const ModelData& data = model->data();
  const int audioContext = shapes["audio_ctx"].get<int>();
  const int frames = 2 * audioContext;
  const float kEncoderRelativeTolerance = relativeTolerance(data.encoder.front().mlpUp.weight->type);
  const float kLogitRelativeTolerance = relativeTolerance(data.decoder.front().mlpUp.weight->type);
  Compute compute(4);

  std::vector<float> mel;
  logMelSpectrogram(compute, samples, frames, data.melFilters, data.hp.melBins, mel);
  const std::vector<float> refMel = readFloats(refDir / "mel.f32");
  ASSERT_EQ(mel.size(), refMel.size());
  const Difference melDiff = compare(mel.data(), refMel.data(), mel.size());
  EXPECT_LE(melDiff.worst, kMelTolerance) << "mel bin " << melDiff.at / frames << " frame " << melDiff.at % frames;

  // The encoder gets the reference's own spectrogram, so that its comparison measures the encoder alone.
  std::vector<float> encoded;
  ASSERT_TRUE(encode(compute, data, refMel, frames, encoded));
  const std::vector<float> refEncoded = readFloats(refDir / "encoder.f32");
  ASSERT_EQ(encoded.size(), refEncoded.size());
  const Difference encoderDiff = compare(encoded.data(), refEncoded.data(), encoded.size());
  EXPECT_LE(encoderDiff.worst, kEncoderRelativeTolerance * encoderDiff.scale)
      << "encoder position " << encoderDiff.at / data.hp.audioState << " of scale " << encoderDiff.scale;

  const std::vector<int> prefix = shapes["prefix"].get<std::vector<int>>();
  const std::vector<float> refLogits = readFloats(refDir / "logits.f32");
  const std::size_t vocabulary = static_cast<std::size_t>(data.hp.vocabularySize);
  ASSERT_EQ(refLogits.size(), prefix.size() * vocabulary);
  const std::vector<float> refEncodedCopy = refEncoded;

  DecoderCache cache;
  prepareDecoder(compute, data, refEncodedCopy, audioContext, cache);
  std::vector<float> logits;
  decodeTokens(compute, data, cache, prefix, logits, /*allPositions=*/true);
  ASSERT_EQ(logits.size(), refLogits.size());
  float worstLogits = 0.0f;  // relative to each position's scale
  for (std::size_t p = 0; p < prefix.size(); ++p) {
    const Difference d = compare(logits.data() + p * vocabulary, refLogits.data() + p * vocabulary, vocabulary);
    EXPECT_LE(d.worst, kLogitRelativeTolerance * d.scale) << "prompt position " << p << ", token " << d.at;
    worstLogits = std::max(worstLogits, d.worst / d.scale);
  }
  // The same positions fed one token at a time through the key/value cache.
  rewindDecoder(cache);
  for (std::size_t p = 0; p < prefix.size(); ++p) {
    decodeTokens(compute, data, cache, std::span<const int>(&prefix[p], 1), logits);
    const Difference d = compare(logits.data(), refLogits.data() + p * vocabulary, vocabulary);
    EXPECT_LE(d.worst, kLogitRelativeTolerance * d.scale) << "cached position " << p << ", token " << d.at;
  }

  // Greedy decoding through the whole engine, with the reference's prompt and its mask (text and end only).
  std::vector<int> expected;
  for (int token : readInts(refDir / "greedy.i32")) {
    if (token == data.tokenizer.specials().endOfText) break;
    expected.push_back(token);
  }
  DecodeOptions options;
  if (model->isMultilingual()) options.language = "en";
  options.withoutTimestamps = true;
  options.suppressBlank = false;
  options.suppressNonSpeech = false;
  options.temperatureFallback = false;
  options.sampleLength = kGreedyTokens;
  options.fullEncoderWindow = c.audioContext == 0;
  options.minimumEncoderWindowSeconds = 0;  // the clip plus 1 s: the reference's 150 positions for 2 s
  options.threads = 4;
  Session session(model);
  auto results = session.transcribe(samples, options);
  ASSERT_TRUE(results) << results.error().message;
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ(results->front().tokens, expected);
  std::printf("%s (%s products): mel %.2g, encoder %.2g of %.3g (%.2f %%), logits %.2f %% of their scale, greedy "
              "tokens %zu\n",
              c.name, productPathName(data.encoder.front().mlpUp.weight->type), melDiff.worst, encoderDiff.worst,
              encoderDiff.scale, 100.0 * encoderDiff.worst / encoderDiff.scale, 100.0 * worstLogits, expected.size());
  EXPECT_EQ(results->front().language, std::optional<std::string>("en"));
}

// The report itself: a run ended by SIGTERM names the sender (here the run itself) and still ends by that signal.
TEST(TerminationReportTest, ARunEndedBySigtermSaysWhichProcessSentIt) {
  EXPECT_EXIT(
      {
        testing::reportTerminationSenders();
        ::kill(::getpid(), SIGTERM);
        ::pause();
      },
      ::testing::KilledBySignal(SIGTERM), "ended by signal 15 from process [0-9]+ \\(.*WhisperOracleTest");
}

INSTANTIATE_TEST_SUITE_P(
    Models, WhisperOracleTest,
    ::testing::Values(OracleCase{"f16_full_window", {"--wtype", "f16"}, 0},
                      OracleCase{"q8_0_reduced_context", {"--wtype", "q8_0"}, 150},
                      OracleCase{"q5_0_large_v3_vocabulary", {"--vocab", "v3", "--wtype", "q5_0"}, 150},
                      OracleCase{"f32_english_only", {"--vocab", "en", "--wtype", "f32"}, 150}),
    [](const ::testing::TestParamInfo<OracleCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quendrix::whisper
