// The queued capture over a capture that records its calls: operations run
// off the calling thread in call order, results arrive on the main executor
// in that order, and nothing reaches a queued capture that is gone.

#include "QuendrixCore/AudioCapture/QueuedAudioCapture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ManualExecutor.h"
#include "QuendrixCore/AudioCapture/InMemoryAudioCapture.h"

namespace quendrix {
namespace {

// An in-memory capture that notes each call and the thread it ran on.
class RecordingCapture final : public AudioCapturing {
 public:
  bool isRecording() const override {
    std::lock_guard lock(mutex_);
    return inner_.isRecording();
  }
  Expected<void, AudioCaptureError> start() override {
    std::lock_guard lock(mutex_);
    note("start");
    return inner_.start();
  }
  std::vector<float> stop() override {
    std::lock_guard lock(mutex_);
    note("stop");
    return inner_.stop();
  }
  std::vector<float> snapshot() override {
    std::lock_guard lock(mutex_);
    note("snapshot");
    return inner_.snapshot();
  }
  void hear(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    inner_.append(samples);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool ranOn(std::thread::id thread) const {
    std::lock_guard lock(mutex_);
    for (auto id : threads_)
      if (id == thread) return true;
    return false;
  }

 private:
  void note(const char* call) {
    calls_.emplace_back(call);
    threads_.push_back(std::this_thread::get_id());
  }
  mutable std::mutex mutex_;
  InMemoryAudioCapture inner_;
  std::vector<std::string> calls_;
  std::vector<std::thread::id> threads_;
};

TEST(QueuedAudioCaptureTest, RunsOffTheCallerInOrderAndAnswersOnTheMainExecutorInOrder) {
  testing::ManualExecutor main;
  RecordingCapture capture;
  QueuedAudioCapture queued(main, capture);
  std::vector<std::string> answers;
  queued.start([&](Expected<void, AudioCaptureError> r) { answers.push_back(r ? "started" : "failed"); });
  ASSERT_TRUE(main.runUntil([&] { return answers.size() == 1; }));
  capture.hear(std::vector<float>(100, 0.25f));
  // A stop called before the next start ends this recording, whatever the
  // queue is doing when they are called.
  queued.snapshot([&](std::vector<float> s) { answers.push_back("snapshot " + std::to_string(s.size())); });
  queued.stop([&](std::vector<float> s) { answers.push_back("stopped " + std::to_string(s.size())); });
  queued.start([&](Expected<void, AudioCaptureError> r) { answers.push_back(r ? "started" : "failed"); });
  queued.stop([&](std::vector<float> s) { answers.push_back("stopped " + std::to_string(s.size())); });
  EXPECT_LE(answers.size(), 1u);  // never inside the call
  ASSERT_TRUE(main.runUntil([&] { return answers.size() == 5; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"started", "snapshot 100", "stopped 100", "started", "stopped 0"}));
  EXPECT_EQ(capture.calls(), (std::vector<std::string>{"start", "snapshot", "stop", "start", "stop"}));
  EXPECT_FALSE(capture.ranOn(std::this_thread::get_id()));
}

TEST(QueuedAudioCaptureTest, AResultThatArrivesAfterTheQueuedCaptureIsGoneIsDropped) {
  testing::ManualExecutor main;
  RecordingCapture capture;
  bool answered = false;
  {
    QueuedAudioCapture queued(main, capture);
    queued.start([&](Expected<void, AudioCaptureError>) { answered = true; });
  }  // waits for the start; its answer is posted but not yet run
  EXPECT_EQ(capture.calls(), (std::vector<std::string>{"start"}));
  main.runUntilIdle();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace quendrix
