#include "QuendrixCore/Rephrase/LLMTask.h"

#include "QuendrixCore/Support/SignalStack.h"

namespace quendrix {

LLMTask LLMTask::start(Executor& consumer, Work work) {
  LLMTask task;
  task.alive_ = std::make_shared<const int>(0);
  std::weak_ptr<const int> alive = task.alive_;
  task.thread_ = std::jthread([&consumer, alive, work = std::move(work)](std::stop_token stop) {
    ThreadSignalStack signalStack;
    Post post = [&consumer, alive, stop](std::function<void()> callback) {
      if (stop.stop_requested()) return;
      // The handle lives and dies on the consumer's thread, where this runs,
      // so the check cannot race with its destruction.
      consumer.post([alive, callback = std::move(callback)] {
        if (!alive.expired()) callback();
      });
    };
    work(stop, post);
  });
  return task;
}

void LLMTask::cancel() {
  alive_.reset();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

}  // namespace quendrix
