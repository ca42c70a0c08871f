#pragma once
// An AudioCapturing that records from memory, for tests: what the test
// appends while it records is what stop() and snapshot() give, and a start
// can be told to fail. Main thread only.

#include <optional>
#include <utility>
#include <vector>

#include "QuendrixCore/AudioCapture/AudioCapturing.h"

namespace quendrix {

class InMemoryAudioCapture final : public AudioCapturing {
 public:
  // The next start() fails with this, once.
  std::optional<AudioCaptureError> failNextStart;
  int starts = 0;

  bool isRecording() const override { return recording_; }

  Expected<void, AudioCaptureError> start() override {
    if (recording_) return {};
    if (auto failure = std::exchange(failNextStart, std::nullopt)) return unexpected(*failure);
    ++starts;
    samples_.clear();
    recording_ = true;
    return {};
  }

  std::vector<float> stop() override {
    recording_ = false;
    return std::exchange(samples_, {});
  }

  std::vector<float> snapshot() override { return samples_; }

  // "The microphone hears" these samples; ignored while not recording.
  void append(const std::vector<float>& samples) {
    if (recording_) samples_.insert(samples_.end(), samples.begin(), samples.end());
  }

 private:
  bool recording_ = false;
  std::vector<float> samples_;
};

}  // namespace quendrix
