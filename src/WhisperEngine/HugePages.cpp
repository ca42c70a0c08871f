#include "WhisperEngine/HugePages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <utility>

namespace quendrix::whisper {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

bool readHugePagesAvailable() {
  std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
  std::string setting;
  std::getline(in, setting);
  return setting.find("[always]") != std::string::npos || setting.find("[madvise]") != std::string::npos;
}

}  // namespace

bool hugePagesAvailable() {
  static const bool available = readHugePagesAvailable();
  return available;
}

PageBlock::PageBlock(std::size_t bytes) {
  if (bytes == 0) return;
  // Whole huge pages, so that the last one is not left to small pages; the excess is never touched and costs
  // nothing.
  const std::size_t size = (bytes + kHugePage - 1) / kHugePage * kHugePage;
  // Over-allocate by one huge page to place the block on a huge-page boundary, then give back the ends.
  void* raw = ::mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return;
  auto* begin = static_cast<char*>(raw);
  auto* aligned = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(begin) + kHugePage - 1) & ~(kHugePage - 1));
  if (aligned > begin) ::munmap(begin, static_cast<std::size_t>(aligned - begin));
  char* end = begin + size + kHugePage;
  if (end > aligned + size) ::munmap(aligned + size, static_cast<std::size_t>(end - (aligned + size)));
  ::madvise(aligned, size, MADV_HUGEPAGE);
  data_ = aligned;
  size_ = size;
}

void PageBlock::touch(std::size_t bytes) {
  auto* bytesAt = static_cast<volatile unsigned char*>(data_);
  constexpr std::size_t kSmallPage = 4096;
  for (std::size_t at = 0; at < std::min(bytes, size_); at += kSmallPage) bytesAt[at] = bytesAt[at];
}

PageBlock::~PageBlock() {
  if (data_) ::munmap(data_, size_);
}

PageBlock::PageBlock(PageBlock&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBlock& PageBlock::operator=(PageBlock&& other) noexcept {
  if (this != &other) {
    if (data_) ::munmap(data_, size_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace quendrix::whisper
