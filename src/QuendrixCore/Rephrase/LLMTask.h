#pragma once
// The handle of one provider operation running on a background thread of its
// own. Main thread only.
//
// The work posts its results onto the consumer's executor. Dropping the handle
// (or cancel()) requests stop, wakes the work through its stop_token, and joins
// the thread; no posted result runs after that, even one already queued.

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "QuendrixCore/Support/Executor.h"

namespace quendrix {

class LLMTask {
 public:
  // Posts a callback onto the consumer's executor unless stop was requested.
  // Callable from the work's thread only.
  using Post = std::function<void(std::function<void()>)>;
  using Work = std::function<void(std::stop_token, const Post&)>;

  LLMTask() = default;
  ~LLMTask() { cancel(); }
  LLMTask(LLMTask&&) noexcept = default;
  LLMTask& operator=(LLMTask&& other) noexcept {
    if (this != &other) {
      cancel();
      alive_ = std::move(other.alive_);
      thread_ = std::move(other.thread_);
    }
    return *this;
  }

  static LLMTask start(Executor& consumer, Work work);

  // Stops the work and waits for its thread; results not yet run are dropped.
  void cancel();
  // True from start() until cancel() or destruction (not until the work ends).
  bool active() const { return alive_ != nullptr; }

 private:
  std::shared_ptr<const int> alive_;
  std::jthread thread_;
};

}  // namespace quendrix
