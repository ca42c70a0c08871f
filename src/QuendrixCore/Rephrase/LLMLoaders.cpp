#include "QuendrixCore/Rephrase/LLMLoaders.h"

#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {

std::optional<std::string> LLMHTTPResponse::header(std::string_view name) const {
  std::string wanted = text::lowercased(name);
  for (const auto& [key, value] : headers) {
    if (text::lowercased(key) == wanted) return value;
  }
  return std::nullopt;
}

}  // namespace quendrix
