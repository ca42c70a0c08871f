#pragma once
// A worker thread owned by the service that creates it, running posted tasks in
// order. The destructor runs every task already posted, then joins the thread,
// so nothing the queue holds outlives its owner.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "QuendrixCore/Support/Executor.h"

namespace quendrix {

class SerialQueue final : public Executor {
 public:
  explicit SerialQueue(std::string name);
  ~SerialQueue() override;

  void post(std::function<void()> task) override;
  void postAfter(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Blocks until every task posted before this call has run. Must not be
  // called from the queue's own thread.
  void waitUntilIdle();

  bool isCurrentThread() const;

 private:
  struct Timed {
    std::chrono::steady_clock::time_point due;
    std::uint64_t sequence;
    std::function<void()> task;
  };
  void run();

  const std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> ready_;   // guarded by mutex_
  std::deque<Timed> timed_;                   // guarded by mutex_, sorted by due
  std::uint64_t sequence_ = 0;                // guarded by mutex_
  bool stopping_ = false;                     // guarded by mutex_
  std::thread thread_;
};

}  // namespace quendrix
