#include "QuendrixCore/Rephrase/LLMProviderID.h"

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/AppIdentity.h"

namespace quendrix {

std::string_view rawValue(LLMProviderID id) {
  switch (id) {
    case LLMProviderID::groq: return "groq";
    case LLMProviderID::openai: return "openai";
    case LLMProviderID::anthropic: return "anthropic";
  }
  return "groq";
}

std::optional<LLMProviderID> llmProviderIDFromRawValue(std::string_view raw) {
  for (LLMProviderID id : kAllLLMProviderIDs) {
    if (rawValue(id) == raw) return id;
  }
  return std::nullopt;
}

std::string_view displayName(LLMProviderID id) {
  switch (id) {
    case LLMProviderID::groq: return "Groq";
    case LLMProviderID::openai: return "OpenAI";
    case LLMProviderID::anthropic: return "Anthropic";
  }
  return "Groq";
}

std::string_view defaultModel(LLMProviderID id) {
  switch (id) {
    case LLMProviderID::groq: return "llama-3.3-70b-versatile";
    case LLMProviderID::openai: return "gpt-4o-mini";
    case LLMProviderID::anthropic: return "claude-sonnet-4-20250514";
  }
  return "llama-3.3-70b-versatile";
}

const std::string& llmKeychainService() {
  static const std::string service = std::string(kApplicationId) + ".llm";
  return service;
}

const std::string& keychainAccount(LLMProviderID id) {
  // Built once from the one application identifier so the accounts can never
  // drift from the service they live in.
  static const std::array<std::string, 3> accounts = [] {
    std::array<std::string, 3> out;
    for (std::size_t i = 0; i < kAllLLMProviderIDs.size(); ++i) {
      out[i] = llmKeychainService() + "." + std::string(rawValue(kAllLLMProviderIDs[i])) + ".api_key";
    }
    return out;
  }();
  return accounts[static_cast<std::size_t>(id)];
}

std::string apiKeyItemLabel(std::string_view account) {
  for (LLMProviderID id : kAllLLMProviderIDs) {
    if (keychainAccount(id) == account) {
      return std::string(kProductName) + " API key (" + std::string(displayName(id)) + ")";
    }
  }
  return std::string(kProductName) + " API key";
}

void to_json(nlohmann::json& json, LLMProviderID id) { json = std::string(rawValue(id)); }

void from_json(const nlohmann::json& json, LLMProviderID& id) {
  auto parsed = llmProviderIDFromRawValue(json.get<std::string>());
  if (!parsed) throw nlohmann::json::other_error::create(501, "unknown provider", &json);
  id = *parsed;
}

}  // namespace quendrix
