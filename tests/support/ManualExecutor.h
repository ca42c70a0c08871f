#pragma once
// The main-thread executor of the tests: nothing runs until the test says so,
// and delayed tasks wait for the test's own clock.

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

#include "Patience.h"
#include "QuendrixCore/Support/Executor.h"

namespace quendrix::testing {

class ManualExecutor final : public Executor {
 public:
  void post(std::function<void()> task) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Runs ready tasks, including those they post, until none is left. Returns
  // how many ran.
  int runUntilIdle();
  // Moves the clock forward, running every task that falls due on the way.
  void advance(std::chrono::milliseconds by);
  // Runs ready tasks until `done` holds or `timeout` of real time passes,
  // for completions posted from real background threads.
  bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kMustHappenWithin);

  std::chrono::milliseconds now() const;
  std::size_t pendingCount() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> ready_;
  std::multimap<std::chrono::milliseconds, std::function<void()>> timed_;
  std::chrono::milliseconds now_{0};
};

}  // namespace quendrix::testing
