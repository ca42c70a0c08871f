#pragma once
// The newest `capacity` samples of a capture. Writes come from the capture
// queue, drains and snapshots from the main thread; this buffer's one lock is
// the only place where those two threads meet.
//
// Guarded by mutex_: every operation, the read-only properties included,
// holds the lock for its whole run.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace quendrix {

class RingBuffer {
 public:
  // `capacity` must be at least 1; anything less is a programming error and
  // aborts. The storage is allocated here, once, and never resized.
  explicit RingBuffer(std::size_t capacity);
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Appends samples; when they do not fit, the oldest are dropped. A block
  // longer than the capacity keeps only its last `capacity` samples. Returns
  // how many samples were stored.
  std::size_t write(std::span<const float> samples);
  std::size_t write(const std::vector<float>& samples) { return write(std::span<const float>(samples)); }

  // Everything held, oldest first; afterwards the buffer is empty.
  std::vector<float> drain();
  // The same samples as drain() would give, leaving them in place.
  std::vector<float> snapshot() const;
  void reset();

  std::size_t capacity() const { return capacity_; }
  std::size_t available() const;
  std::size_t freeSpace() const;
  bool isEmpty() const;
  bool isFull() const;

 private:
  std::vector<float> copyHeldLocked() const;

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::vector<float> storage_;     // guarded by mutex_; sample n lives at n % capacity_
  std::uint64_t writeIndex_ = 0;   // guarded by mutex_; samples written since the last reset
  std::uint64_t readIndex_ = 0;    // guarded by mutex_; samples consumed or dropped since then
};

}  // namespace quendrix
