#pragma once
// A fixed set of worker threads that run the tasks of one parallel loop at a time; the calling thread works too.
// Used by one thread at a time (the Session that owns it).
//
// Tasks are handed out one index at a time, so a thread that the system keeps waiting (another program has its
// core) holds up at most the one task it took while the others take the rest. Between loops a worker spins only
// briefly, then sleeps on a futex until the next loop is published: on a desktop where every core is taken,
// spinning threads would compete with the very work they wait for.

#include <atomic>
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
  // done. `worker` is in [0, size()) and lets a task use per-thread scratch memory. At most `threads` threads take
  // part, the caller included (0: all of them): a small loop spread over every thread would cost more in handing
  // out and waiting than it saves, and each thread taking part is one more that the system may hold up.
  void run(int count, const std::function<void(int index, int worker)>& task, int threads = 0);

  // Workers asleep on the futex at this moment (for tests of the idle behaviour).
  int sleepingWorkers() const { return sleepingWorkers_.load(); }

 private:
  // One parallel loop. A worker that wakes after the loop has ended holds the job alive through its shared_ptr,
  // finds no index left and never touches the task.
  struct Job {
    const std::function<void(int, int)>* task = nullptr;
    int count = 0;
    int threads = 0;  // workers [0, threads) take part
    std::atomic<int> next{0};
    std::atomic<int> done{0};
  };

  void work(int worker);
  void drain(Job& job, int worker);

  std::vector<std::thread> workers_;
  std::mutex mutex_;                              // guards job_
  std::shared_ptr<Job> job_;
  std::atomic<std::uint32_t> generation_{0};      // futex word: bumped when a loop is published or on stop
  std::atomic<int> sleepingWorkers_{0};
  std::atomic<std::uint32_t> finished_{0};        // futex word: bumped when a loop's last task ends
  std::atomic<bool> callerSleeping_{false};
  std::atomic<bool> stopping_{false};
};

}  // namespace quendrix::whisper
