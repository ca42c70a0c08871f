#pragma once
// Microphone capture as the main thread uses it: start, stop and snapshot
// return at once and report through a completion posted on the main
// executor, so a sound server that stalls never holds up a key press.
// Operations are carried out one at a time, in the order they were called,
// and their completions arrive in that order too: a stop called before the
// next start always ends the earlier recording, never the next one.
//
// Main thread only. A completion is called exactly once, never inside the
// call, and not at all once the implementation is destroyed.

#include <functional>
#include <vector>

#include "QuendrixCore/AudioCapture/AudioCaptureError.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

class AsyncAudioCapturing {
 public:
  using Samples = std::vector<float>;

  AsyncAudioCapturing() = default;
  virtual ~AsyncAudioCapturing() = default;
  AsyncAudioCapturing(const AsyncAudioCapturing&) = delete;
  AsyncAudioCapturing& operator=(const AsyncAudioCapturing&) = delete;

  // Begins capturing into an emptied buffer (AudioCapturing::start).
  virtual void start(std::function<void(Expected<void, AudioCaptureError>)> done) = 0;
  // Ends capturing and hands over every sample captured since the start,
  // consumed (AudioCapturing::stop).
  virtual void stop(std::function<void(Samples)> done) = 0;
  // The samples captured so far, left in place.
  virtual void snapshot(std::function<void(Samples)> done) = 0;
};

}  // namespace quendrix
