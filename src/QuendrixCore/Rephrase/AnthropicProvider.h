#pragma once
// Anthropic over its messages protocol: one streamed messages request per
// rephrase, the model listing (every page) per connection test. Immutable.

#include <string>

#include "QuendrixCore/Rephrase/LLMLoaders.h"
#include "QuendrixCore/Rephrase/LLMProvider.h"
#include "QuendrixCore/Support/Executor.h"

namespace quendrix {

inline constexpr const char* kAnthropicBaseURL = "https://api.anthropic.com/v1";

class AnthropicProvider final : public LLMProvider {
 public:
  // The base address is fixed in the program; tests pass a loopback one.
  AnthropicProvider(Executor& consumer, LLMLoaders loaders, std::string defaultModel = "claude-sonnet-4-20250514",
                    std::string baseURL = kAnthropicBaseURL, std::string apiVersion = "2023-06-01",
                    int maxTokens = 1024);

  LLMProviderID id() const override { return LLMProviderID::anthropic; }
  LLMTask rephrase(const RephraseRequest& request, const std::string& apiKey,
                   LLMStreamCallbacks callbacks) const override;
  LLMTask testConnection(const std::string& apiKey,
                         std::function<void(Expected<int, LLMProviderError>)> done) const override;

  const std::string& baseURL() const { return baseURL_; }

 private:
  Executor* consumer_;
  LLMLoaders loaders_;
  std::string baseURL_;
  std::string defaultModel_;
  std::string apiVersion_;
  int maxTokens_;
};

}  // namespace quendrix
