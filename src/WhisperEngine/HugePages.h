#pragma once
// Anonymous memory backed by transparent huge pages where the system offers them. The decoder reads its weights and
// its cross-attention keys and values in full for every token: over 4 KiB pages that is a page walk every few rows
// and the processor's prefetcher stopping at every page boundary; over 2 MiB pages the same reads run about a third
// faster.

#include <cstddef>

namespace quendrix::whisper {

// True when the kernel gives huge pages to memory that asks for them (transparent huge pages "always" or
// "madvise"); read once.
bool hugePagesAvailable();

// One block of zero-filled anonymous memory, asked to be backed by huge pages. Move-only; unmapped when destroyed.
class PageBlock {
 public:
  PageBlock() = default;
  // A block of at least `bytes` bytes; empty (data() null) when the system refuses it.
  explicit PageBlock(std::size_t bytes);
  ~PageBlock();
  PageBlock(PageBlock&& other) noexcept;
  PageBlock& operator=(PageBlock&& other) noexcept;
  PageBlock(const PageBlock&) = delete;
  PageBlock& operator=(const PageBlock&) = delete;

  void* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Writes to every page of the first `bytes` bytes, so that later use finds them in place (the contents are
  // whatever they were).
  void touch(std::size_t bytes);

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace quendrix::whisper
