#include "QuendrixCore/AudioCapture/RingBuffer.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace quendrix {

RingBuffer::RingBuffer(std::size_t capacity) : capacity_(capacity) {
  if (capacity < 1) {
    std::fputs("RingBuffer: capacity must be at least 1\n", stderr);
    std::abort();
  }
  storage_.assign(capacity, 0.0f);
}

std::size_t RingBuffer::write(std::span<const float> samples) {
  const std::size_t n = samples.size();
  if (n < 1) return 0;
  std::lock_guard lock(mutex_);
  if (n >= capacity_) {
    samples = samples.subspan(n - capacity_);
    readIndex_ = writeIndex_;
  } else if ((writeIndex_ - readIndex_) + n > capacity_) {
    readIndex_ = writeIndex_ + n - capacity_;
  }
  // At most two contiguous copies: up to the end of the storage, then from
  // its start.
  const std::size_t count = samples.size();
  const std::size_t at = static_cast<std::size_t>(writeIndex_ % capacity_);
  const std::size_t first = std::min(count, capacity_ - at);
  std::copy_n(samples.data(), first, storage_.data() + at);
  std::copy_n(samples.data() + first, count - first, storage_.data());
  writeIndex_ += count;
  return count;
}

std::vector<float> RingBuffer::copyHeldLocked() const {
  const std::size_t k = static_cast<std::size_t>(writeIndex_ - readIndex_);
  std::vector<float> out;
  if (k < 1) return out;
  out.resize(k);
  const std::size_t at = static_cast<std::size_t>(readIndex_ % capacity_);
  const std::size_t first = std::min(k, capacity_ - at);
  std::copy_n(storage_.data() + at, first, out.data());
  std::copy_n(storage_.data(), k - first, out.data() + first);
  return out;
}

std::vector<float> RingBuffer::drain() {
  std::lock_guard lock(mutex_);
  auto out = copyHeldLocked();
  readIndex_ = writeIndex_;
  return out;
}

std::vector<float> RingBuffer::snapshot() const {
  std::lock_guard lock(mutex_);
  return copyHeldLocked();
}

void RingBuffer::reset() {
  std::lock_guard lock(mutex_);
  writeIndex_ = 0;
  readIndex_ = 0;
}

std::size_t RingBuffer::available() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(writeIndex_ - readIndex_);
}

std::size_t RingBuffer::freeSpace() const {
  std::lock_guard lock(mutex_);
  return capacity_ - static_cast<std::size_t>(writeIndex_ - readIndex_);
}

bool RingBuffer::isEmpty() const {
  std::lock_guard lock(mutex_);
  return readIndex_ == writeIndex_;
}

bool RingBuffer::isFull() const {
  std::lock_guard lock(mutex_);
  return writeIndex_ - readIndex_ >= capacity_;
}

}  // namespace quendrix
