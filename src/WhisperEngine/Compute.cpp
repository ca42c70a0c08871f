#include "WhisperEngine/Kernels.h"

namespace quendrix::whisper {

Compute::Compute(int threads) : pool_(threads) {
  scratch_.resize(static_cast<std::size_t>(pool_.size()) * kSlots);
}

float* Compute::scratch(int worker, int slot, std::size_t count) {
  std::vector<float>& buffer = scratch_[static_cast<std::size_t>(worker) * kSlots + static_cast<std::size_t>(slot)];
  if (buffer.size() < count) buffer.resize(count);
  return buffer.data();
}

float* Compute::buffer(Buffer which, std::size_t count) {
  std::vector<float>& b = buffers_[static_cast<std::size_t>(which)];
  if (b.size() < count) b.resize(count);
  return b.data();
}

std::uint8_t* Compute::byteBuffer(std::size_t count) {
  if (bytes_.size() < count) bytes_.resize(count);
  return bytes_.data();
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
