#pragma once
// The chat-completions protocol that OpenAI defined and Groq serves too: one
// streamed chat request per rephrase, one model listing per connection test.
// Immutable; operations follow the LLMProvider contract.

#include <string>

#include "QuendrixCore/Rephrase/LLMLoaders.h"
#include "QuendrixCore/Rephrase/LLMProvider.h"
#include "QuendrixCore/Support/Executor.h"

namespace quendrix {

class OpenAICompatibleClient {
 public:
  // `baseURL` is the API base ending in its version path, e.g. ".../v1".
  OpenAICompatibleClient(Executor& consumer, LLMLoaders loaders, std::string defaultModel, std::string baseURL);

  LLMTask rephrase(const RephraseRequest& request, const std::string& apiKey, LLMStreamCallbacks callbacks) const;
  LLMTask testConnection(const std::string& apiKey, std::function<void(Expected<int, LLMProviderError>)> done) const;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& defaultModel() const { return defaultModel_; }

 private:
  Executor* consumer_;
  LLMLoaders loaders_;
  std::string defaultModel_;
  std::string baseURL_;
};

// A provider that speaks the chat-completions protocol; OpenAI and Groq differ
// only in their identity, base address and default model.
class OpenAICompatibleProvider : public LLMProvider {
 public:
  LLMProviderID id() const override { return id_; }
  LLMTask rephrase(const RephraseRequest& request, const std::string& apiKey,
                   LLMStreamCallbacks callbacks) const override {
    return client_.rephrase(request, apiKey, std::move(callbacks));
  }
  LLMTask testConnection(const std::string& apiKey,
                         std::function<void(Expected<int, LLMProviderError>)> done) const override {
    return client_.testConnection(apiKey, std::move(done));
  }
  const OpenAICompatibleClient& client() const { return client_; }

 protected:
  OpenAICompatibleProvider(LLMProviderID id, Executor& consumer, LLMLoaders loaders, std::string defaultModel,
                           std::string baseURL)
      : id_(id), client_(consumer, std::move(loaders), std::move(defaultModel), std::move(baseURL)) {}

 private:
  LLMProviderID id_;
  OpenAICompatibleClient client_;
};

}  // namespace quendrix
