#pragma once
// The user's rephrase configuration: the chosen provider, the default system
// prompt and one model per provider. A value; the application keeps one in
// memory, starting from the defaults at every launch. API keys are never part
// of it.

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "QuendrixCore/Rephrase/LLMProviderID.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

inline constexpr std::string_view defaultRephrasePrompt =
    "Rephrase the user's last sentence so it reads naturally and politely. Keep the meaning identical; do not add "
    "new ideas. Reply with only the rephrased sentence \u2014 no preamble, no quotes, no extra punctuation.";

// A default-constructed value is the default configuration.
struct RephraseSettings {
  LLMProviderID provider = LLMProviderID::groq;
  std::string defaultPrompt = std::string(defaultRephrasePrompt);
  std::string openAIModel = "gpt-4o-mini";
  std::string groqModel = "llama-3.3-70b-versatile";
  std::string anthropicModel = "claude-sonnet-4-20250514";

  // The provider's model field when it holds at least one character (used as
  // it is, not trimmed), otherwise the provider's default model.
  std::string model(LLMProviderID forProvider) const;

  // Requires "provider" (one of the raw values), "defaultPrompt",
  // "openAIModel" and "groqModel"; a missing or null "anthropicModel" reads
  // as the default.
  static Expected<RephraseSettings, std::string> fromJSON(const nlohmann::json& json);

  friend bool operator==(const RephraseSettings&, const RephraseSettings&) = default;
};

// Writes all five keys, the provider as its raw value.
void to_json(nlohmann::json& json, const RephraseSettings& settings);

}  // namespace quendrix
