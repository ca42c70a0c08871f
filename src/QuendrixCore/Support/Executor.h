#pragma once
// The one asynchronous model of the program (docs/architecture.md):
//  - every object that holds application state lives on the main thread;
//  - background work runs on threads owned by the service that needs them
//    (SerialQueue), never on detached threads;
//  - results come back by posting a completion onto the main Executor;
//  - a completion that may outlive its target checks a Liveness token first.

#include <chrono>
#include <functional>
#include <memory>

namespace quendrix {

// Runs tasks one at a time on one thread. post() and postAfter() are safe to
// call from any thread; a task never runs inside the call that posts it.
class Executor {
 public:
  virtual ~Executor() = default;
  Executor() = default;
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  virtual void post(std::function<void()> task) = 0;
  // Runs the task no sooner than `delay` from now.
  virtual void postAfter(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

// Owned by an object whose member functions are the target of posted
// completions. A callback made by guard() does nothing once the owner (and so
// this Liveness) is gone. Owner and callback must share one thread, which is
// what makes the check free of races: the main thread destroys the owner and
// runs the callback, so they cannot overlap.
class Liveness {
 public:
  Liveness() = default;
  Liveness(const Liveness&) = delete;
  Liveness& operator=(const Liveness&) = delete;

  template <class F>
  auto guard(F callback) const {
    return [weak = std::weak_ptr<const int>(alive_), callback = std::move(callback)](auto&&... args) mutable {
      if (weak.expired()) return;
      callback(std::forward<decltype(args)>(args)...);
    };
  }

 private:
  std::shared_ptr<const int> alive_ = std::make_shared<const int>(0);
};

}  // namespace quendrix
