#include "QuendrixCore/AudioCapture/EnergyVAD.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace quendrix {
namespace {

// Truncates toward zero; the caller clamps the result.
std::int64_t truncatedCount(double product, const char* what) {
  constexpr double limit = 9.2e18;  // safely inside std::int64_t
  if (!std::isfinite(product) || product >= limit || product <= -limit) {
    std::fprintf(stderr, "EnergyVAD: %s is not a usable sample count\n", what);
    std::abort();
  }
  return static_cast<std::int64_t>(product);
}

}  // namespace

EnergyVAD::EnergyVAD(double sampleRate, double windowMilliseconds, float energyThreshold,
                     double paddingMilliseconds)
    : windowSize_(static_cast<std::size_t>(
          std::max<std::int64_t>(1, truncatedCount(windowMilliseconds * sampleRate / 1000.0, "the window size")))),
      energyThreshold_(energyThreshold),
      padding_(static_cast<std::size_t>(
          std::max<std::int64_t>(0, truncatedCount(sampleRate * paddingMilliseconds / 1000.0, "the padding")))) {}

std::optional<SampleRange> EnergyVAD::voicedRange(std::span<const float> samples) const {
  const std::size_t n = samples.size();
  if (n == 0) return std::nullopt;
  bool found = false;
  std::size_t firstStart = 0;
  std::size_t lastEnd = 0;
  for (std::size_t start = 0; start < n;) {
    const std::size_t end = std::min(n, start + std::min(windowSize_, n - start));
    float sum = 0.0f;
    for (std::size_t i = start; i < end; ++i) sum += samples[i] * samples[i];
    const float level = std::sqrt(sum / static_cast<float>(end - start));
    if (level >= energyThreshold_) {  // false for NaN
      if (!found) firstStart = start;
      found = true;
      lastEnd = end;
    }
    start = end;
  }
  if (!found) return std::nullopt;
  const std::size_t lower = firstStart > padding_ ? firstStart - padding_ : 0;
  const std::size_t upper = padding_ >= n - lastEnd ? n : lastEnd + padding_;
  return SampleRange{lower, upper};
}

std::vector<float> EnergyVAD::trimSilence(std::vector<float> samples) const {
  const auto range = voicedRange(samples);
  if (!range) return {};
  if (range->lowerBound == 0 && range->upperBound == samples.size()) return samples;
  return std::vector<float>(samples.begin() + static_cast<std::ptrdiff_t>(range->lowerBound),
                            samples.begin() + static_cast<std::ptrdiff_t>(range->upperBound));
}

}  // namespace quendrix
