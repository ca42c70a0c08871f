#pragma once
// OpenAI over the chat-completions protocol. Immutable.

#include "QuendrixCore/Rephrase/OpenAICompatibleClient.h"

namespace quendrix {

inline constexpr const char* kOpenAIBaseURL = "https://api.openai.com/v1";

class OpenAIProvider final : public OpenAICompatibleProvider {
 public:
  // The base address is fixed in the program; tests pass a loopback one.
  OpenAIProvider(Executor& consumer, LLMLoaders loaders, std::string defaultModel = "gpt-4o-mini",
                 std::string baseURL = kOpenAIBaseURL)
      : OpenAICompatibleProvider(LLMProviderID::openai, consumer, std::move(loaders), std::move(defaultModel),
                                 std::move(baseURL)) {}
};

}  // namespace quendrix
