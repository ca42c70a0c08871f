#pragma once
// The contract of microphone capture: 16 kHz mono float samples, full scale
// +-1.0, kept in memory from start() to stop().
//
// Main thread only. start() and stop() block, but only for a bounded time
// (the implementation's connection time-out); samples arrive on threads the
// implementation owns and meet the main thread only inside its RingBuffer.

#include <vector>

#include "QuendrixCore/AudioCapture/AudioCaptureError.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

class AudioCapturing {
 public:
  AudioCapturing() = default;
  virtual ~AudioCapturing() = default;
  AudioCapturing(const AudioCapturing&) = delete;
  AudioCapturing& operator=(const AudioCapturing&) = delete;

  // True between a successful start() and the next stop().
  virtual bool isRecording() const = 0;

  // Begins capturing into an emptied buffer. Does nothing and succeeds while
  // already recording. On failure nothing keeps running and isRecording()
  // stays false.
  virtual Expected<void, AudioCaptureError> start() = 0;

  // Ends capturing and hands over every sample captured since start(),
  // oldest first, consuming them. Safe to call when not recording: it then
  // returns whatever the buffer still holds (normally nothing).
  virtual std::vector<float> stop() = 0;

  // The samples captured so far, left in place. A source without snapshots
  // keeps this default.
  virtual std::vector<float> snapshot() { return {}; }
};

}  // namespace quendrix
