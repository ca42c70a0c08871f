#include "WhisperEngine/Kernels.h"

#include <algorithm>

namespace quendrix::whisper {

Compute::Compute(int threads) : pool_(threads) {
  scratch_.resize(static_cast<std::size_t>(pool_.size()) * kSlots);
  scratchPeaks_.resize(scratch_.size());
}

float* Compute::scratch(int worker, int slot, std::size_t count) {
  const std::size_t index = static_cast<std::size_t>(worker) * kSlots + static_cast<std::size_t>(slot);
  std::vector<float>& buffer = scratch_[index];
  if (buffer.size() < count) buffer.resize(count);
  scratchPeaks_[index] = std::max(scratchPeaks_[index], count);
  return buffer.data();
}

float* Compute::buffer(Buffer which, std::size_t count) {
  std::vector<float>& b = buffers_[static_cast<std::size_t>(which)];
  if (b.size() < count) b.resize(count);
  bufferPeaks_[static_cast<std::size_t>(which)] = std::max(bufferPeaks_[static_cast<std::size_t>(which)], count);
  return b.data();
}

std::uint8_t* Compute::byteBuffer(std::size_t count) {
  if (bytes_.size() < count) bytes_.resize(count);
  bytesPeak_ = std::max(bytesPeak_, count);
  return bytes_.data();
}

void Compute::forgetPeaks() {
  std::fill(bufferPeaks_.begin(), bufferPeaks_.end(), 0);
  std::fill(scratchPeaks_.begin(), scratchPeaks_.end(), 0);
  bytesPeak_ = 0;
}

void Compute::restorePeaks() {
  // resize() writes every element, so every page is in place when this returns.
  for (std::size_t i = 0; i < buffers_.size(); ++i) {
    if (buffers_[i].size() < bufferPeaks_[i]) buffers_[i].resize(bufferPeaks_[i]);
  }
  // Any thread may take any task, so each thread's scratch is made as large as the largest any thread used.
  for (std::size_t slot = 0; slot < kSlots; ++slot) {
    std::size_t largest = 0;
    for (std::size_t i = slot; i < scratch_.size(); i += kSlots) largest = std::max(largest, scratchPeaks_[i]);
    for (std::size_t i = slot; i < scratch_.size(); i += kSlots) {
      if (scratch_[i].size() < largest) scratch_[i].resize(largest);
    }
  }
  if (bytes_.size() < bytesPeak_) bytes_.resize(bytesPeak_);
}

void Compute::releaseBuffers() {
  for (std::vector<float>& b : buffers_) std::vector<float>().swap(b);
  std::vector<std::uint8_t>().swap(bytes_);
}

void Compute::releaseAll() {
  releaseBuffers();
  for (std::vector<float>& b : scratch_) std::vector<float>().swap(b);
}

std::size_t Compute::heldBytes() const {
  std::size_t bytes = 0;
  for (const std::vector<float>& b : buffers_) bytes += b.capacity() * sizeof(float);
  for (const std::vector<float>& b : scratch_) bytes += b.capacity() * sizeof(float);
  return bytes + bytes_.capacity();
}

}  // namespace quendrix::whisper
