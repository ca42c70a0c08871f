#pragma once
// Groq over the chat-completions protocol. Immutable.

#include "QuendrixCore/Rephrase/OpenAICompatibleClient.h"

namespace quendrix {

inline constexpr const char* kGroqBaseURL = "https://api.groq.com/openai/v1";

class GroqProvider final : public LLMProvider {
 public:
  // The base address is fixed in the program; tests pass a loopback one.
  GroqProvider(Executor& consumer, LLMLoaders loaders, std::string defaultModel = "llama-3.3-70b-versatile",
               std::string baseURL = kGroqBaseURL)
      : client_(consumer, std::move(loaders), std::move(defaultModel), std::move(baseURL)) {}

  LLMProviderID id() const override { return LLMProviderID::groq; }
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
