#include "QuendrixCore/Profiles/Profile.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Profiles/JsonFields.h"
#include "QuendrixCore/Support/Unicode.h"

namespace quendrix {
namespace {

using namespace json_fields;

template <class Enum>
Expected<Enum, RecordDecodeError> enumField(const nlohmann::json& object, const std::string& key, Enum fallback,
                                            std::optional<Enum> (*fromRaw)(std::string_view)) {
  auto raw = optionalString(object, key);
  if (!raw) return unexpected(raw.error());
  if (!*raw) return fallback;
  auto value = fromRaw(**raw);
  if (!value) return unexpected(dataCorrupted(key, "unknown value " + quotedExcerpt(**raw)));
  return *value;
}

std::string shortcutName(const Uuid& id, std::string_view action) {
  return "quendrix.profile." + id.lowercaseString() + "." + std::string(action);
}

}  // namespace

std::string Profile::nameKey(std::string_view name) {
  const std::string_view trimmed = text::trimmedWhitespaceAndNewlines(name);
  if (std::all_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    // ASCII, the usual case: composed already, and lower-cased without ICU.
    std::string key(trimmed);
    for (char& c : key) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return key;
  }
  // Composed before and after lower-casing: equivalent spellings then go
  // through the case mapping alike, and its output is put back in one form.
  return text::canonicallyComposed(text::lowercased(text::canonicallyComposed(trimmed)));
}

std::string Profile::hotkeyIdentifier(const Uuid& profileID) { return shortcutName(profileID, "pushToTalk"); }

std::string Profile::rephraseHotkeyIdentifier(const Uuid& profileID) {
  return shortcutName(profileID, "rephraseLast");
}

nlohmann::json toJson(const Profile& profile) {
  nlohmann::json dictionary = nlohmann::json::array();
  for (const auto& entry : profile.dictionary) dictionary.push_back(toJson(entry));
  nlohmann::json json{{"id", profile.id.string()},
                      {"name", profile.name},
                      {"hotkey", profile.hotkey},
                      {"modelId", profile.modelId},
                      {"dictionary", std::move(dictionary)},
                      {"streamingMode", rawValue(profile.streamingMode)},
                      {"recordStartBehavior", rawValue(profile.recordStartBehavior)}};
  if (profile.rephrasePrompt) json["rephrasePrompt"] = *profile.rephrasePrompt;
  if (profile.rephraseHotkey) json["rephraseHotkey"] = *profile.rephraseHotkey;
  if (profile.locale) json["locale"] = *profile.locale;
  return json;
}

Expected<Profile, RecordDecodeError> profileFromJson(const nlohmann::json& json) {
  if (auto object = requireObject(json, "profile"); !object) return unexpected(object.error());
  Profile profile;
  auto id = requiredUuid(json, "id");
  if (!id) return unexpected(id.error());
  profile.id = *id;
  for (auto [key, field] : {std::pair{"name", &Profile::name}, std::pair{"hotkey", &Profile::hotkey},
                            std::pair{"modelId", &Profile::modelId}}) {
    auto value = requiredString(json, key);
    if (!value) return unexpected(value.error());
    profile.*field = std::move(*value);
  }
  if (auto it = json.find("dictionary"); it != json.end() && !it->is_null()) {
    if (!it->is_array()) return unexpected(typeMismatch("dictionary", "an array"));
    for (std::size_t i = 0; i < it->size(); ++i) {
      auto entry = dictionaryEntryRecord((*it)[i]);
      if (!entry) return unexpected(entry.error().within("dictionary[" + std::to_string(i) + "]"));
      profile.dictionary.push_back(std::move(*entry));
    }
  }
  for (auto [key, field] : {std::pair{"rephrasePrompt", &Profile::rephrasePrompt},
                            std::pair{"rephraseHotkey", &Profile::rephraseHotkey},
                            std::pair{"locale", &Profile::locale}}) {
    auto value = optionalString(json, key);
    if (!value) return unexpected(value.error());
    profile.*field = std::move(*value);
  }
  auto streaming = enumField<StreamingMode>(json, "streamingMode", kStreamingModeDefaultForLegacyProfiles,
                                            &streamingModeFromRawValue);
  if (!streaming) return unexpected(streaming.error());
  profile.streamingMode = *streaming;
  auto recordStart = enumField<RecordStartBehavior>(json, "recordStartBehavior", kRecordStartBehaviorDefault,
                                                    &recordStartBehaviorFromRawValue);
  if (!recordStart) return unexpected(recordStart.error());
  profile.recordStartBehavior = *recordStart;
  return profile;
}

}  // namespace quendrix
