#include "QuendrixCore/Support/SerialQueue.h"

#include <algorithm>
#include <pthread.h>

#include "QuendrixCore/Support/SignalStack.h"

namespace quendrix {

SerialQueue::SerialQueue(std::string name) : name_(std::move(name)) {
  thread_ = std::thread([this] {
    ThreadSignalStack signalStack;
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    run();
  });
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    ready_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void SerialQueue::postAfter(std::chrono::milliseconds delay, std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    Timed timed{std::chrono::steady_clock::now() + delay, sequence_++, std::move(task)};
    auto at = std::upper_bound(timed_.begin(), timed_.end(), timed, [](const Timed& a, const Timed& b) {
      return a.due < b.due || (a.due == b.due && a.sequence < b.sequence);
    });
    timed_.insert(at, std::move(timed));
  }
  wake_.notify_all();
}

void SerialQueue::waitUntilIdle() {
  std::mutex doneMutex;
  std::condition_variable doneCv;
  bool done = false;
  post([&] {
    std::lock_guard lock(doneMutex);
    done = true;
    doneCv.notify_all();
  });
  std::unique_lock lock(doneMutex);
  doneCv.wait(lock, [&] { return done; });
}

bool SerialQueue::isCurrentThread() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    while (!timed_.empty() && timed_.front().due <= now) {
      ready_.push_back(std::move(timed_.front().task));
      timed_.pop_front();
    }
    if (!ready_.empty()) {
      auto task = std::move(ready_.front());
      ready_.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // destroy captures outside the lock
      lock.lock();
      continue;
    }
    // Delayed tasks that are not yet due are dropped when the owner goes away:
    // only work already handed over is finished.
    if (stopping_) return;
    if (timed_.empty()) {
      wake_.wait(lock);
    } else {
      wake_.wait_until(lock, timed_.front().due);
    }
  }
}

}  // namespace quendrix
