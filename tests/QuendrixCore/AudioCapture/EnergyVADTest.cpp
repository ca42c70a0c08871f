#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "QuendrixCore/AudioCapture/EnergyVAD.h"

namespace quendrix {
namespace {

// The application's trimmer: 320-sample windows, 4000 samples of padding.
const EnergyVAD kVAD(16000, 20, 0.0015f, 250);

// `count` samples of silence with a square wave of `level` in [from, to).
std::vector<float> tone(std::size_t count, std::size_t from, std::size_t to, float level = 0.1f) {
  std::vector<float> samples(count, 0.0f);
  for (std::size_t i = from; i < to && i < count; ++i) samples[i] = (i % 2 == 0) ? level : -level;
  return samples;
}

TEST(EnergyVAD, DerivesWindowAndPaddingFromMilliseconds) {
  struct Case {
    double rate, windowMs, paddingMs;
    std::size_t window, padding;
  } cases[] = {
      {16000, 20, 250, 320, 4000},
      {16000, 0, 0, 1, 0},        // a window is at least one sample
      {16000, 20, -100, 320, 0},  // negative padding is none
      {44100, 20, 10, 882, 441},
      {16000, 0.03, 0.07, 1, 1},  // truncated toward zero: 0.48 -> 1 (minimum), 1.12 -> 1
  };
  for (const auto& c : cases) {
    const EnergyVAD vad(c.rate, c.windowMs, 0.5f, c.paddingMs);
    EXPECT_EQ(vad.windowSize(), c.window) << c.rate << " Hz, " << c.windowMs << " ms";
    EXPECT_EQ(vad.padding(), c.padding) << c.rate << " Hz, " << c.paddingMs << " ms";
    EXPECT_EQ(vad.energyThreshold(), 0.5f);
  }
}

TEST(EnergyVAD, FindsTheVoicedRangeWithPadding) {
  struct Case {
    const char* name;
    std::vector<float> samples;
    std::optional<SampleRange> range;
  } cases[] = {
      {"empty", {}, std::nullopt},
      {"silence", std::vector<float>(16000, 0.0f), std::nullopt},
      {"below the threshold everywhere", tone(16000, 0, 16000, 0.0014f), std::nullopt},
      {"one voiced window in the middle", tone(16000, 8000, 8320), SampleRange{4000, 12320}},
      {"voiced near the start clamps at 0", tone(16000, 960, 1280), SampleRange{0, 5280}},
      {"voiced near the end clamps at the length", tone(16000, 14720, 15040), SampleRange{10720, 16000}},
      {"first and last windows voiced", [] {
         auto s = tone(16000, 0, 320);
         auto e = tone(16000, 15680, 16000);
         for (std::size_t i = 15680; i < 16000; ++i) s[i] = e[i];
         return s;
       }(), SampleRange{0, 16000}},
      {"level exactly at the threshold is voiced", tone(16000, 8000, 8320, 0.0015f), SampleRange{4000, 12320}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kVAD.voicedRange(c.samples), c.range) << c.name;
  }
}

TEST(EnergyVAD, ShortLastWindowIsMeasuredOverItsOwnSamples) {
  // 16100 samples: 50 full windows and one of 100. Voicing 60 of those 100
  // gives an RMS of 0.1 * sqrt(0.6); over 320 samples it would fall below.
  const EnergyVAD vad(16000, 20, 0.07f, 0);
  auto samples = tone(16100, 16040, 16100, 0.1f);
  EXPECT_EQ(vad.voicedRange(samples), (SampleRange{16000, 16100}));
}

TEST(EnergyVAD, NaNWindowsAreNeverVoiced) {
  auto samples = tone(3200, 1600, 1920);
  samples[100] = std::numeric_limits<float>::quiet_NaN();
  const EnergyVAD vad(16000, 20, 0.0015f, 0);
  EXPECT_EQ(vad.voicedRange(samples), (SampleRange{1600, 1920}));
}

TEST(EnergyVAD, TrimReturnsTheVoicedSamples) {
  EXPECT_TRUE(kVAD.trimSilence({}).empty());
  EXPECT_TRUE(kVAD.trimSilence(std::vector<float>(16000, 0.0f)).empty());

  const auto middle = tone(16000, 8000, 8320);
  const auto trimmed = kVAD.trimSilence(middle);
  ASSERT_EQ(trimmed.size(), 8320u);
  EXPECT_TRUE(std::equal(trimmed.begin(), trimmed.end(), middle.begin() + 4000));
}

TEST(EnergyVAD, TrimOfAWhollyVoicedInputHandsBackTheSameStorage) {
  auto samples = tone(16000, 0, 16000);
  const float* storage = samples.data();
  const auto trimmed = kVAD.trimSilence(std::move(samples));
  EXPECT_EQ(trimmed.data(), storage);
  EXPECT_EQ(trimmed.size(), 16000u);
}

TEST(EnergyVADDeathTest, UnusableSampleCountsAreProgrammingErrors) {
  EXPECT_DEATH(EnergyVAD(std::numeric_limits<double>::infinity(), 20, 0.1f, 0), "window");
  EXPECT_DEATH(EnergyVAD(16000, 20, 0.1f, std::numeric_limits<double>::quiet_NaN()), "padding");
  EXPECT_DEATH(EnergyVAD(16000, 1e300, 0.1f, 0), "window");
}

}  // namespace
}  // namespace quendrix
