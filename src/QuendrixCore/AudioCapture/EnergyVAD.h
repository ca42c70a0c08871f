#pragma once
// Finds the stretch of a recording that holds speech by the loudness of short
// consecutive windows, and cuts away the silence around it, keeping some
// padding on both sides.
//
// Immutable: one value serves every dictation, from any thread.

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quendrix {

// Half-open range of sample indices [lowerBound, upperBound).
struct SampleRange {
  std::size_t lowerBound = 0;
  std::size_t upperBound = 0;

  std::size_t size() const { return upperBound - lowerBound; }
  friend bool operator==(const SampleRange&, const SampleRange&) = default;
};

class EnergyVAD {
 public:
  // windowSize = max(1, trunc(windowMilliseconds * sampleRate / 1000)),
  // padding = max(0, trunc(sampleRate * paddingMilliseconds / 1000)).
  // A product that is not finite or does not fit the index type is a
  // programming error and aborts.
  EnergyVAD(double sampleRate, double windowMilliseconds, float energyThreshold, double paddingMilliseconds);

  std::size_t windowSize() const { return windowSize_; }
  float energyThreshold() const { return energyThreshold_; }
  std::size_t padding() const { return padding_; }

  // From `padding` before the first window whose RMS level reaches the
  // threshold to `padding` after the last one, clamped to the input. None
  // when no window is voiced (a NaN level never is).
  std::optional<SampleRange> voicedRange(std::span<const float> samples) const;

  // The samples of the voiced range; empty when there is none. When the
  // range is the whole input, the input itself comes back without a copy.
  std::vector<float> trimSilence(std::vector<float> samples) const;

 private:
  std::size_t windowSize_;
  float energyThreshold_;
  std::size_t padding_;
};

}  // namespace quendrix
