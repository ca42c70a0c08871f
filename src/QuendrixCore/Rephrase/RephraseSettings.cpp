#include "QuendrixCore/Rephrase/RephraseSettings.h"

#include <nlohmann/json.hpp>

namespace quendrix {

std::string RephraseSettings::model(LLMProviderID forProvider) const {
  const std::string* field = nullptr;
  switch (forProvider) {
    case LLMProviderID::groq: field = &groqModel; break;
    case LLMProviderID::openai: field = &openAIModel; break;
    case LLMProviderID::anthropic: field = &anthropicModel; break;
  }
  if (field != nullptr && !field->empty()) return *field;
  return std::string(defaultModel(forProvider));
}

Expected<RephraseSettings, std::string> RephraseSettings::fromJSON(const nlohmann::json& json) {
  try {
    RephraseSettings settings;
    settings.provider = json.at("provider").get<LLMProviderID>();
    settings.defaultPrompt = json.at("defaultPrompt").get<std::string>();
    settings.openAIModel = json.at("openAIModel").get<std::string>();
    settings.groqModel = json.at("groqModel").get<std::string>();
    auto anthropic = json.find("anthropicModel");
    if (anthropic != json.end() && !anthropic->is_null()) settings.anthropicModel = anthropic->get<std::string>();
    return settings;
  } catch (const nlohmann::json::exception& error) {
    return unexpected(std::string(error.what()));
  }
}

void to_json(nlohmann::json& json, const RephraseSettings& settings) {
  json = nlohmann::json::object();
  json["provider"] = settings.provider;
  json["defaultPrompt"] = settings.defaultPrompt;
  json["openAIModel"] = settings.openAIModel;
  json["groqModel"] = settings.groqModel;
  json["anthropicModel"] = settings.anthropicModel;
}

}  // namespace quendrix
