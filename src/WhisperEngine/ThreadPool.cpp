#include "WhisperEngine/ThreadPool.h"

#include "WhisperEngine/ThreadSetup.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace quendrix::whisper {

namespace {

inline void relax() {
#if defined(__x86_64__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// The decoder runs dozens of short loops per token; a worker that spins this long after each loop catches the next
// one without the cost of a wake-up, and then sleeps so that an idle session burns no processor time.
constexpr int kSpinRounds = 20000;

}  // namespace

ThreadPool::ThreadPool(int threads) {
  if (threads <= 0) threads = static_cast<int>(std::thread::hardware_concurrency());
  if (threads <= 0) threads = 1;
  for (int i = 1; i < threads; ++i) workers_.emplace_back([this, i] {
      const auto prepared = prepareThread();
      work(i);
    });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    stoppingFlag_.store(true);
  }
  wake_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::drain(Job& job, int worker) {
  for (;;) {
    const int index = job.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= job.count) return;
    (*job.task)(index, worker);
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) {
      std::lock_guard lock(mutex_);
      finished_.notify_all();
    }
  }
}

void ThreadPool::work(int worker) {
  std::uint64_t seen = 0;
  for (;;) {
    for (int i = 0; i < kSpinRounds && generation_.load(std::memory_order_acquire) == seen &&
                    !stoppingFlag_.load(std::memory_order_relaxed);
         ++i) {
      relax();
    }
    std::shared_ptr<Job> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_.load(std::memory_order_relaxed) != seen; });
      if (stopping_) return;
      seen = generation_.load(std::memory_order_relaxed);
      job = job_;
    }
    if (job) drain(*job, worker);
  }
}

void ThreadPool::run(int count, const std::function<void(int, int)>& task) {
  if (count <= 0) return;
  if (workers_.empty() || count == 1) {
    for (int i = 0; i < count; ++i) task(i, 0);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = count;
  {
    std::lock_guard lock(mutex_);
    job_ = job;
    generation_.fetch_add(1, std::memory_order_acq_rel);
  }
  wake_.notify_all();
  drain(*job, 0);
  for (int i = 0; i < kSpinRounds && job->done.load(std::memory_order_acquire) != count; ++i) relax();
  if (job->done.load(std::memory_order_acquire) != count) {
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return job->done.load(std::memory_order_acquire) == count; });
  }
  std::lock_guard lock(mutex_);
  job_.reset();
}

}  // namespace quendrix::whisper
