#include "QuendrixCore/Rephrase/LLMByteStream.h"

#include <memory>

namespace quendrix {

LLMByteStream LLMByteStream::bytes(std::string data) {
  auto remaining = std::make_shared<std::optional<std::string>>(std::move(data));
  return LLMByteStream([remaining](std::stop_token) -> ReadResult {
    if (!*remaining || (*remaining)->empty()) return std::optional<std::string>();
    std::optional<std::string> out = std::move(*remaining);
    remaining->reset();
    return out;
  });
}

}  // namespace quendrix
