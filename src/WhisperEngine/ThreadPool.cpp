#include "WhisperEngine/ThreadPool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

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

void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t expected) {
  static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t));
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futexWakeAll(std::atomic<std::uint32_t>& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr, nullptr, 0);
}

// Workers between loops: the decoder runs dozens of short loops per token with a few microseconds between them; a
// worker that spins this long catches them without a wake-up, and then sleeps (between tokens, while the next one is
// chosen), so an idle session costs nothing and a busy desktop's other programs get the core. Longer spins were
// measured worse on a loaded machine: a thread that burns its share of the processor spinning is the one the
// scheduler takes the core from, often in the middle of a task the whole loop then waits for (50 loops of 16 short
// tasks at 8 threads with other programs on every core: median 4.5 ms spinning 200 us, 1.6-2.4 ms spinning 20 us).
// (Yielding the core in between was tried and measured no better: a thread that yields to a busy program loses the
// core for a whole time slice, while one woken from the futex is scheduled promptly.)
constexpr auto kWorkerSpin = std::chrono::microseconds(50);
// The caller waiting for a loop's last tasks, which are under way: the next loop cannot start before they end, so
// it spins longer (a task lasts up to a few hundred microseconds); sleeping at once would add a wake-up to every
// loop of the encoder.
constexpr auto kCallerSpin = std::chrono::microseconds(2000);

// True when ready() became true before `limit` passed.
template <class Ready>
bool spinUntil(Ready ready, std::chrono::microseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  do {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      relax();
    }
  } while (Clock::now() - start < limit);
  return ready();
}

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
  stopping_.store(true);
  generation_.fetch_add(1);
  futexWakeAll(generation_);
  for (std::thread& worker : workers_) worker.join();
}

void ThreadPool::drain(Job& job, int worker) {
  for (;;) {
    const int index = job.next.fetch_add(1, std::memory_order_relaxed);
    if (index >= job.count) return;
    (*job.task)(index, worker);
    if (job.done.fetch_add(1, std::memory_order_acq_rel) + 1 == job.count) {
      // Seen by the caller either through `done` while it spins or through `finished_` once it sleeps; the order
      // of these three (increment, then look for a sleeper) against the caller's (announce, then look at `done`)
      // means one of the two always sees the other.
      finished_.fetch_add(1);
      if (callerSleeping_.load()) futexWakeAll(finished_);
    }
  }
}

void ThreadPool::work(int worker) {
  std::uint32_t seen = 0;
  for (;;) {
    if (!spinUntil([&] { return generation_.load(std::memory_order_acquire) != seen; }, kWorkerSpin)) {
      sleepingWorkers_.fetch_add(1);
      while (generation_.load() == seen) futexWait(generation_, seen);
      sleepingWorkers_.fetch_sub(1);
    }
    if (stopping_.load()) return;
    seen = generation_.load(std::memory_order_acquire);
    std::shared_ptr<Job> job;
    {
      std::lock_guard lock(mutex_);
      job = job_;
    }
    if (job && worker < job->threads) drain(*job, worker);
  }
}

void ThreadPool::run(int count, const std::function<void(int, int)>& task, int threads) {
  if (count <= 0) return;
  threads = std::min(threads > 0 ? threads : size(), std::min(size(), count));
  if (threads <= 1) {
    for (int i = 0; i < count; ++i) task(i, 0);
    return;
  }
  auto job = std::make_shared<Job>();
  job->task = &task;
  job->count = count;
  job->threads = threads;
  {
    std::lock_guard lock(mutex_);
    job_ = job;
  }
  generation_.fetch_add(1);
  if (sleepingWorkers_.load() > 0) futexWakeAll(generation_);
  drain(*job, 0);
  const auto allDone = [&] { return job->done.load(std::memory_order_acquire) == count; };
  if (!spinUntil(allDone, kCallerSpin)) {
    callerSleeping_.store(true);
    for (;;) {
      const std::uint32_t finished = finished_.load();
      if (allDone()) break;
      futexWait(finished_, finished);
    }
    callerSleeping_.store(false);
  }
  std::lock_guard lock(mutex_);
  job_.reset();
}

}  // namespace quendrix::whisper
