#pragma once
// Groq over the chat-completions protocol. Immutable.

#include "QuendrixCore/Rephrase/OpenAICompatibleClient.h"

namespace quendrix {

inline constexpr const char* kGroqBaseURL = "https://api.groq.com/openai/v1";

class GroqProvider final : public OpenAICompatibleProvider {
 public:
  // The base address is fixed in the program; tests pass a loopback one.
  GroqProvider(Executor& consumer, LLMLoaders loaders, std::string defaultModel = "llama-3.3-70b-versatile",
               std::string baseURL = kGroqBaseURL)
      : OpenAICompatibleProvider(LLMProviderID::groq, consumer, std::move(loaders), std::move(defaultModel),
                                 std::move(baseURL)) {}
};

}  // namespace quendrix
