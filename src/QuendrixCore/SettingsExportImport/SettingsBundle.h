#pragma once
// The portable settings file: every profile, the rephrase settings without
// any API key, and the hotkey mode; and what an import of it will do.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"
#include "QuendrixCore/Hotkeys/HotkeyTypes.h"
#include "QuendrixCore/Profiles/Profile.h"
#include "QuendrixCore/Rephrase/RephraseSettings.h"
#include "QuendrixCore/Support/Uuid.h"

namespace quendrix {

// Written by the exporter; the highest version the importer accepts.
inline constexpr std::int64_t settingsBundleSchemaVersion = 1;

// The rephrase settings as exported. `provider` is a provider's raw value
// ("groq", "openai", "anthropic") but any text is carried; there is no field
// for a key, on purpose.
struct SettingsLLMBundle {
  std::string provider;
  std::string defaultPrompt;
  std::string openAIModel;
  std::string groqModel;
  std::string anthropicModel;  // a missing key or null reads as ""

  // The five values of the application's rephrase settings, the provider as its raw value.
  static SettingsLLMBundle from(const RephraseSettings& settings);

  friend bool operator==(const SettingsLLMBundle&, const SettingsLLMBundle&) = default;
};

struct SettingsHotkeysBundle {
  HotkeyMode mode = HotkeyMode::holdToTalk;

  friend bool operator==(const SettingsHotkeysBundle&, const SettingsHotkeysBundle&) = default;
};

struct SettingsBundle {
  std::int64_t schemaVersion = settingsBundleSchemaVersion;
  std::string readme;  // the "__readme" key
  std::vector<Profile> profiles;
  std::vector<DictionaryEntry> dictionary;  // empty on export; merged into the active profile on import
  SettingsLLMBundle llm;
  SettingsHotkeysBundle hotkeys;
  std::chrono::system_clock::time_point exportedAt;  // written in UTC to the whole second

  static constexpr std::string_view defaultReadme =
      "Quendrix settings export. API keys are deliberately omitted \u2014 re-enter them on the new machine under "
      "Settings \u2192 Rephrase.";

  friend bool operator==(const SettingsBundle&, const SettingsBundle&) = default;
};

struct ProfileRename {
  std::string original;
  std::string renamed;
  friend bool operator==(const ProfileRename&, const ProfileRename&) = default;
};

// What an import will do, shown to the user before it is applied.
struct SettingsImportPlan {
  std::vector<Profile> newProfiles;  // the file's profiles exactly as read
  std::vector<ProfileRename> renamedProfiles;
  int newDictionaryEntries = 0;
  int skippedDictionaryDuplicates = 0;
  std::string llmProvider;
  HotkeyMode hotkeyMode = HotkeyMode::holdToTalk;

  friend bool operator==(const SettingsImportPlan&, const SettingsImportPlan&) = default;
};

struct SettingsImportResult {
  std::vector<Profile> profiles;
  Uuid activeProfileID;
  std::vector<DictionaryEntry> dictionary;  // for the active profile
  SettingsLLMBundle llm;
  SettingsHotkeysBundle hotkeys;
  SettingsImportPlan plan;

  friend bool operator==(const SettingsImportResult&, const SettingsImportResult&) = default;
};

struct SettingsImportError {
  enum class Code { malformedJSON, unsupportedSchemaVersion, missingRequiredField, empty };
  Code code = Code::malformedJSON;
  std::string detail;  // malformedJSON: the decoder's description; missingRequiredField: the key
  std::int64_t found = 0;
  std::int64_t supported = 0;

  static SettingsImportError malformedJSON(std::string detail) { return {Code::malformedJSON, std::move(detail)}; }
  static SettingsImportError unsupportedSchemaVersion(std::int64_t found, std::int64_t supported) {
    return {Code::unsupportedSchemaVersion, {}, found, supported};
  }
  static SettingsImportError missingRequiredField(std::string key) {
    return {Code::missingRequiredField, std::move(key)};
  }
  static SettingsImportError empty() { return {Code::empty, {}}; }

  std::string userFacingMessage() const;

  friend bool operator==(const SettingsImportError&, const SettingsImportError&) = default;
};

// "2026-03-01T09:30:00Z": UTC, whole seconds.
std::string formatIso8601(std::chrono::system_clock::time_point time);
// A date and time to the second with "Z" or a "+HH:MM"/"+HHMM" offset, no
// fractional seconds; anything else gives none.
std::optional<std::chrono::sys_seconds> parseIso8601(std::string_view text);

}  // namespace quendrix
