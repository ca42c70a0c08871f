#pragma once
// The language-model providers the user can choose for rephrasing.

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace quendrix {

enum class LLMProviderID { groq, openai, anthropic };

// Every provider, in the order the rephrase panel lists them.
inline constexpr std::array<LLMProviderID, 3> kAllLLMProviderIDs = {LLMProviderID::groq, LLMProviderID::openai,
                                                                    LLMProviderID::anthropic};

// The stable identifier ("groq", "openai", "anthropic"); also the JSON value.
std::string_view rawValue(LLMProviderID id);
// Exactly the three raw values, case-sensitive; anything else gives none.
std::optional<LLMProviderID> llmProviderIDFromRawValue(std::string_view raw);

std::string_view displayName(LLMProviderID id);
// The model asked for when the user has not chosen one.
std::string_view defaultModel(LLMProviderID id);

// Secret-store service holding every provider key: the application identifier
// followed by ".llm".
const std::string& llmKeychainService();
// The account of the provider's key inside that service, e.g.
// "<service>.groq.api_key".
const std::string& keychainAccount(LLMProviderID id);
// The label users see for a stored key in their keyring manager, e.g.
// "Quendrix API key (Groq)"; a generic label for an account of no provider.
std::string apiKeyItemLabel(std::string_view account);

void to_json(nlohmann::json& json, LLMProviderID id);
// Throws nlohmann::json::exception for anything but the three raw values;
// callers decode inside their own try block.
void from_json(const nlohmann::json& json, LLMProviderID& id);

}  // namespace quendrix
