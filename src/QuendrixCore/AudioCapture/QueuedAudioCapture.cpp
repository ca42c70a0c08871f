#include "QuendrixCore/AudioCapture/QueuedAudioCapture.h"

#include <memory>
#include <utility>

namespace quendrix {

namespace {

// Runs `work` on `queue` and hands its result to `done` on `main`.
template <class Result, class Work, class Done>
void runThenPost(SerialQueue& queue, Executor& main, Work work, Done done) {
  queue.post([&main, work = std::move(work), done = std::move(done)]() mutable {
    auto result = std::make_shared<Result>(work());
    main.post([done = std::move(done), result]() mutable { done(std::move(*result)); });
  });
}

}  // namespace

QueuedAudioCapture::QueuedAudioCapture(Executor& mainExecutor, AudioCapturing& capture)
    : main_(mainExecutor), capture_(capture) {}

QueuedAudioCapture::~QueuedAudioCapture() = default;

void QueuedAudioCapture::start(std::function<void(Expected<void, AudioCaptureError>)> done) {
  runThenPost<Expected<void, AudioCaptureError>>(
      queue_, main_, [&capture = capture_] { return capture.start(); }, liveness_.guard(std::move(done)));
}

void QueuedAudioCapture::stop(std::function<void(Samples)> done) {
  runThenPost<Samples>(
      queue_, main_, [&capture = capture_] { return capture.stop(); }, liveness_.guard(std::move(done)));
}

void QueuedAudioCapture::snapshot(std::function<void(Samples)> done) {
  runThenPost<Samples>(
      queue_, main_, [&capture = capture_] { return capture.snapshot(); }, liveness_.guard(std::move(done)));
}

}  // namespace quendrix
