#pragma once
// Runs a blocking AudioCapturing on a queue of its own and posts each result
// to the main executor: the main thread never waits for the sound server.
// The capture's own deadlines bound each operation (the PulseAudio engine
// gives up on every wait after its connection time-out), so a stalled server
// delays the completion, never the caller.

#include "QuendrixCore/AudioCapture/AsyncAudioCapturing.h"
#include "QuendrixCore/AudioCapture/AudioCapturing.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/SerialQueue.h"

namespace quendrix {

class QueuedAudioCapture final : public AsyncAudioCapturing {
 public:
  // `capture` is used only on the queue from now on and must outlive this.
  QueuedAudioCapture(Executor& mainExecutor, AudioCapturing& capture);
  // Waits for the operation under way; completions not yet run are dropped.
  ~QueuedAudioCapture() override;

  void start(std::function<void(Expected<void, AudioCaptureError>)> done) override;
  void stop(std::function<void(Samples)> done) override;
  void snapshot(std::function<void(Samples)> done) override;

 private:
  Executor& main_;
  AudioCapturing& capture_;
  Liveness liveness_;
  SerialQueue queue_{"audio-capture"};  // last: drained before the rest goes
};

}  // namespace quendrix
