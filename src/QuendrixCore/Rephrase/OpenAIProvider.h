#pragma once
// OpenAI over the chat-completions protocol. Immutable.

#include "QuendrixCore/Rephrase/OpenAICompatibleClient.h"

namespace quendrix {

inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";

class OpenAIProvider final : public LLMProvider {
 public:
  // The base address is fixed in the program; tests pass a loopback one.
  OpenAIProvider(Executor& consumer, LLMLoaders loaders, std::string defaultModel = "gpt-4o-mini",
                 std::string baseURL = kOpenAIBaseURL)
      : client_(consumer, std::move(loaders), std::move(defaultModel), std::move(baseURL)) {}

  LLMProviderID id() const override { return LLMProviderID::openai; }
  LLMTask rephrase(const RephraseRequest& request, const std::string& apiKey,
                   LLMStreamCallbacks callbacks) const override {
    return client_.rephrase(request, apiKey, std::move(callbacks));
  }
  LLMTask testConnection(const std::string& apiKey,
                         std::function<void(Expected<int, LLMProviderError>)> done) const override {
    return client_.testConnection(apiKey, std::move(done));
  }
  const OpenAICompatibleClient& client() const { return client_; }

 private:
  OpenAICompatibleClient client_;
};

}  // namespace quendrix
