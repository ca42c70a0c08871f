#pragma once
// A fixed set of worker threads that run the tasks of one parallel loop at a time; the calling thread works too.
// Used by one thread at a time (the Session that owns it).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quendrix::whisper {

class ThreadPool {
 public:
  // `threads` counts the caller; 0 or less means one per core.
  explicit ThreadPool(int threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls task(index, worker) for every index in [0, count), spread over the threads, and returns when all are
  // done. `worker` is in [0, size()) and lets a task use per-thread scratch memory.
  void run(int count, const std::function<void(int index, int worker)>& task);

 private:
  // One parallel loop. A worker that wakes after the loop has ended holds the job alive through its shared_ptr,
  // finds no index left and never touches the task.
  struct Job {
    const std::function<void(int, int)>* task = nullptr;
    int count = 0;
    std::atomic<int> next{0};
    std::atomic<int> done{0};
  };

  void work(int worker);
  void drain(Job& job, int worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::shared_ptr<Job> job_;              // guarded by mutex_
  std::atomic<std::uint64_t> generation_{0};  // written under mutex_, read by spinning workers without it
  bool stopping_ = false;                 // guarded by mutex_
  std::atomic<bool> stoppingFlag_{false};
};

}  // namespace quendrix::whisper
