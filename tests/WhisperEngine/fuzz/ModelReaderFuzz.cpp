// libFuzzer target for the model file reader: any bytes must end in a model or an EngineError, never in a crash,
// a read outside the buffer or an allocation the file cannot justify.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "WhisperEngine/ModelData.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that the address sanitizer sees any read past the end.
  std::vector<std::uint8_t> bytes(data, data + size);
  auto parsed = quendrix::whisper::parseModel({bytes.data(), bytes.size()});
  if (parsed) {
    // A file that parses must describe tensors that lie inside it: touch each one's first and last byte.
    unsigned sum = 0;
    for (const auto& [name, tensor] : (*parsed)->tensors) {
      if (tensor.bytes == 0) std::abort();
      sum += tensor.data[0] + tensor.data[tensor.bytes - 1];
    }
    volatile unsigned sink = sum;
    (void)sink;
  }
  return 0;
}
