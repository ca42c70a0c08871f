#include "QuendrixCore/SettingsExportImport/SettingsExporter.h"

#include <nlohmann/json.hpp>

namespace quendrix::SettingsExporter {

SettingsBundle makeBundle(std::vector<Profile> profiles, std::vector<DictionaryEntry> dictionary,
                          SettingsLLMBundle llm, SettingsHotkeysBundle hotkeys, std::string_view readme,
                          std::chrono::system_clock::time_point now) {
  return SettingsBundle{settingsBundleSchemaVersion, std::string(readme), std::move(profiles), std::move(dictionary),
                        std::move(llm), hotkeys, now};
}

Expected<std::string, std::string> encode(const SettingsBundle& bundle) {
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& profile : bundle.profiles) profiles.push_back(toJson(profile));
  nlohmann::json dictionary = nlohmann::json::array();
  for (const auto& entry : bundle.dictionary) dictionary.push_back(toJson(entry));
  nlohmann::json json{
      {"schemaVersion", bundle.schemaVersion},
      {"__readme", bundle.readme},
      {"profiles", std::move(profiles)},
      {"dictionary", std::move(dictionary)},
      {"llm",
       {{"provider", bundle.llm.provider},
        {"defaultPrompt", bundle.llm.defaultPrompt},
        {"openAIModel", bundle.llm.openAIModel},
        {"groqModel", bundle.llm.groqModel},
        {"anthropicModel", bundle.llm.anthropicModel}}},
      {"hotkeys", toJson(HotkeySettings{bundle.hotkeys.mode})},
      {"exportedAt", formatIso8601(bundle.exportedAt)},
  };
  try {
    return json.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::exception& error) {
    return unexpected(std::string(error.what()));
  }
}

}  // namespace quendrix::SettingsExporter
