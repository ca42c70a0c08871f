#pragma once
// An AsyncAudioCapturing over an in-memory microphone for the coordinator's
// tests: each operation takes effect when it is called and its completion is
// posted on the main executor, as the queued capture's would be; while
// stalled (a sound server that does not answer) operations wait, in order,
// until the test lets them go. Main thread only.

#include <deque>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "QuendrixCore/AudioCapture/AsyncAudioCapturing.h"
#include "QuendrixCore/AudioCapture/InMemoryAudioCapture.h"
#include "QuendrixCore/Support/Executor.h"

namespace quendrix::testing {

class ScriptedAudioCapture final : public AsyncAudioCapturing {
 public:
  explicit ScriptedAudioCapture(Executor& main) : main_(main) {}

  // The next start fails with this, once.
  std::optional<AudioCaptureError>& failNextStart = microphone_.failNextStart;
  int& starts = microphone_.starts;
  bool isRecording() const { return microphone_.isRecording(); }
  // "The microphone hears" these samples; ignored while not recording.
  void append(const std::vector<float>& samples) { microphone_.append(samples); }

  // Operations wait from now on until unstall().
  void stall() { stalled_ = true; }
  void unstall() {
    stalled_ = false;
    while (!waiting_.empty()) {
      auto next = std::move(waiting_.front());
      waiting_.pop_front();
      next();
    }
  }
  std::size_t waiting() const { return waiting_.size(); }

  void start(std::function<void(Expected<void, AudioCaptureError>)> done) override {
    run([this, done = std::move(done)] { main_.post([done, result = microphone_.start()] { done(result); }); });
  }
  void stop(std::function<void(Samples)> done) override {
    run([this, done = std::move(done)] { main_.post([done, samples = microphone_.stop()] { done(samples); }); });
  }
  void snapshot(std::function<void(Samples)> done) override {
    run([this, done = std::move(done)] { main_.post([done, samples = microphone_.snapshot()] { done(samples); }); });
  }

 private:
  void run(std::function<void()> operation) {
    if (stalled_ || !waiting_.empty()) waiting_.push_back(std::move(operation));
    else operation();
  }

  Executor& main_;
  InMemoryAudioCapture microphone_;
  bool stalled_ = false;
  std::deque<std::function<void()>> waiting_;
};

}  // namespace quendrix::testing
