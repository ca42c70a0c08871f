#include "ManualExecutor.h"

#include <thread>

namespace quendrix::testing {

void ManualExecutor::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  ready_.push_back(std::move(task));
}

void ManualExecutor::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  std::lock_guard lock(mutex_);
  timed_.emplace(now_ + delay, std::move(task));
}

int ManualExecutor::runUntilIdle() {
  int ran = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      if (ready_.empty()) return ran;
      task = std::move(ready_.front());
      ready_.pop_front();
    }
    task();
    ++ran;
  }
}

void ManualExecutor::advance(std::chrono::milliseconds by) {
  const auto target = now() + by;
  for (;;) {
    runUntilIdle();
    std::function<void()> task;
    {
      std::lock_guard lock(mutex_);
      auto first = timed_.begin();
      if (first == timed_.end() || first->first > target) {
        now_ = target;
        return;
      }
      now_ = first->first;
      task = std::move(first->second);
      timed_.erase(first);
    }
    task();
  }
}

bool ManualExecutor::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    runUntilIdle();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

std::chrono::milliseconds ManualExecutor::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::size_t ManualExecutor::pendingCount() const {
  std::lock_guard lock(mutex_);
  return ready_.size() + timed_.size();
}

}  // namespace quendrix::testing
