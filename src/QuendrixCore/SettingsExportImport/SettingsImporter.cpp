#include "QuendrixCore/SettingsExportImport/SettingsImporter.h"

#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Profiles/JsonFields.h"
#include "QuendrixCore/Support/JsonDocument.h"
#include "QuendrixCore/Support/Unicode.h"

namespace quendrix::SettingsImporter {
namespace {

using json = nlohmann::json;
using namespace json_fields;

SettingsImportError importError(const RecordDecodeError& error) {
  if (error.kind == RecordDecodeError::Kind::keyNotFound) return SettingsImportError::missingRequiredField(error.key);
  return SettingsImportError::malformedJSON(error.description);
}

// A JSON number as a 64-bit integer, without ever converting a fraction or a
// value out of range: those give none and `why` says which.
std::optional<std::int64_t> integralValue(const json& number, std::string* why) {
  if (number.is_number_integer() && !number.is_number_unsigned()) return number.get<std::int64_t>();
  if (number.is_number_unsigned()) {
    auto value = number.get<std::uint64_t>();
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return static_cast<std::int64_t>(value);
    }
    *why = "out of range";
    return std::nullopt;
  }
  double value = number.get<double>();
  if (!std::isfinite(value) || std::trunc(value) != value) {
    *why = "not an integer";
    return std::nullopt;
  }
  // 2^63 is the first double that does not fit; every smaller integral double does.
  if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
    *why = "out of range";
    return std::nullopt;
  }
  return static_cast<std::int64_t>(value);
}

// A "schemaVersion" that is an integral number above the supported version,
// looked for before anything else so a newer file is named as such even when
// its other keys are unknown to this build.
Expected<void, SettingsImportError> schemaPreCheck(const json& document) {
  if (!document.is_object()) return {};
  auto it = document.find("schemaVersion");
  if (it == document.end() || !it->is_number()) return {};
  std::string why;
  if (auto version = integralValue(*it, &why)) {
    if (*version > settingsBundleSchemaVersion) {
      return unexpected(SettingsImportError::unsupportedSchemaVersion(*version, settingsBundleSchemaVersion));
    }
    return {};
  }
  if (why == "out of range" && (it->is_number_unsigned() || it->get<double>() > 0)) {
    return unexpected(SettingsImportError::malformedJSON("schemaVersion: " + why));
  }
  return {};
}

template <class T>
using Decoded = Expected<T, SettingsImportError>;

Decoded<SettingsLLMBundle> decodeLLM(const json& object) {
  if (auto ok = requireObject(object, "llm"); !ok) return unexpected(importError(ok.error()));
  SettingsLLMBundle llm;
  for (auto [key, field] : {std::pair{"provider", &SettingsLLMBundle::provider},
                            std::pair{"defaultPrompt", &SettingsLLMBundle::defaultPrompt},
                            std::pair{"openAIModel", &SettingsLLMBundle::openAIModel},
                            std::pair{"groqModel", &SettingsLLMBundle::groqModel}}) {
    auto value = requiredString(object, key);
    if (!value) return unexpected(importError(value.error().within("llm")));
    llm.*field = std::move(*value);
  }
  auto anthropic = optionalString(object, "anthropicModel");
  if (!anthropic) return unexpected(importError(anthropic.error().within("llm")));
  llm.anthropicModel = anthropic->value_or("");
  return llm;
}

template <class T, class Read>
Decoded<std::vector<T>> decodeArray(const json& document, const std::string& key, Read read) {
  auto it = document.find(key);
  if (it == document.end()) return unexpected(SettingsImportError::missingRequiredField(key));
  if (it->is_null()) return unexpected(importError(valueNotFound(key)));
  if (!it->is_array()) return unexpected(importError(typeMismatch(key, "an array")));
  std::vector<T> values;
  for (std::size_t i = 0; i < it->size(); ++i) {
    auto value = read((*it)[i]);
    if (!value) return unexpected(importError(value.error().within(key + "[" + std::to_string(i) + "]")));
    values.push_back(std::move(*value));
  }
  return values;
}

Decoded<SettingsBundle> decodeBundle(const json& document) {
  if (auto ok = requireObject(document, "settings file"); !ok) return unexpected(importError(ok.error()));
  SettingsBundle bundle;

  auto version = document.find("schemaVersion");
  if (version == document.end()) return unexpected(SettingsImportError::missingRequiredField("schemaVersion"));
  if (version->is_null()) return unexpected(importError(valueNotFound("schemaVersion")));
  if (!version->is_number()) return unexpected(importError(typeMismatch("schemaVersion", "a number")));
  std::string why;
  auto versionValue = integralValue(*version, &why);
  if (!versionValue) return unexpected(importError(dataCorrupted("schemaVersion", why)));
  // Versions start at 1: anything lower was written by no version of ours.
  if (*versionValue < 1) return unexpected(importError(dataCorrupted("schemaVersion", "below 1")));
  bundle.schemaVersion = *versionValue;

  auto readme = requiredString(document, "__readme");
  if (!readme) return unexpected(importError(readme.error()));
  bundle.readme = std::move(*readme);

  auto profiles = decodeArray<Profile>(document, "profiles", profileFromJson);
  if (!profiles) return unexpected(profiles.error());
  bundle.profiles = std::move(*profiles);

  auto dictionary = decodeArray<DictionaryEntry>(document, "dictionary", dictionaryEntryRecord);
  if (!dictionary) return unexpected(dictionary.error());
  bundle.dictionary = std::move(*dictionary);

  auto llm = document.find("llm");
  if (llm == document.end()) return unexpected(SettingsImportError::missingRequiredField("llm"));
  auto llmBundle = decodeLLM(*llm);
  if (!llmBundle) return unexpected(llmBundle.error());
  bundle.llm = std::move(*llmBundle);

  auto hotkeys = document.find("hotkeys");
  if (hotkeys == document.end()) return unexpected(SettingsImportError::missingRequiredField("hotkeys"));
  auto settings = hotkeySettingsFromJson(*hotkeys);
  if (!settings) return unexpected(importError(settings.error().within("hotkeys")));
  bundle.hotkeys.mode = settings->mode;

  auto exportedAt = requiredString(document, "exportedAt");
  if (!exportedAt) return unexpected(importError(exportedAt.error()));
  auto date = parseIso8601(*exportedAt);
  if (!date) return unexpected(importError(dataCorrupted("exportedAt", "not an ISO-8601 date: " + quotedExcerpt(*exportedAt))));
  // The clock counts nanoseconds in 64 bits (the years 1677 to 2262); a date
  // outside would overflow in the conversion.
  using Clock = std::chrono::system_clock;
  constexpr auto earliest = std::chrono::ceil<std::chrono::seconds>(Clock::time_point::min());
  constexpr auto latest = std::chrono::floor<std::chrono::seconds>(Clock::time_point::max());
  if (*date < earliest || *date > latest) {
    return unexpected(importError(dataCorrupted("exportedAt", "a date outside the years the clock can hold")));
  }
  bundle.exportedAt = Clock::time_point(*date);
  return bundle;
}

// The names of a merged list by Profile::nameKey, kept up to date as profiles
// join it, so each imported profile costs the same however many came before.
class TakenNames {
 public:
  explicit TakenNames(const std::vector<Profile>& profiles) {
    for (const auto& profile : profiles) keys_.insert(Profile::nameKey(profile.name));
  }

  // Takes `name` when it is free, else the first free of "<fallback>",
  // "<fallback> 2", "<fallback> 3", ..., and returns the name taken. The
  // numbered search for a fallback goes on where its last one ended (those
  // names are taken since), so many profiles of one name cost no more than
  // as many lookups.
  std::string take(const std::string& name, const std::string& fallback) {
    if (keys_.insert(Profile::nameKey(name)).second) return name;
    const std::string fallbackKey = Profile::nameKey(fallback);
    if (keys_.insert(fallbackKey).second) return fallback;
    int& suffix = nextSuffix_.try_emplace(fallbackKey, 2).first->second;
    for (;; ++suffix) {
      std::string candidate = fallback + " " + std::to_string(suffix);
      if (keys_.insert(Profile::nameKey(candidate)).second) return candidate;
    }
  }

 private:
  std::unordered_set<std::string> keys_;
  std::unordered_map<std::string, int> nextSuffix_;
};

}  // namespace

Expected<SettingsBundle, SettingsImportError> decode(std::string_view bytes) {
  if (bytes.empty()) return unexpected(SettingsImportError::empty());
  if (bytes.size() > kMaxFileBytes) {
    return unexpected(SettingsImportError::malformedJSON("the file is larger than " +
                                                         std::to_string(kMaxFileBytes >> 20) + " MiB"));
  }
  auto document = parseJsonDocument(bytes);
  if (!document) return unexpected(SettingsImportError::malformedJSON(document.error()));
  if (auto ok = schemaPreCheck(*document); !ok) return unexpected(ok.error());
  return decodeBundle(*document);
}

SettingsImportResult merge(const SettingsBundle& bundle, const std::vector<Profile>& existingProfiles,
                           const std::vector<DictionaryEntry>& existingDictionary,
                           std::optional<Uuid> existingActiveProfileID) {
  SettingsImportResult result;
  result.profiles = existingProfiles;
  result.profiles.reserve(existingProfiles.size() + bundle.profiles.size());
  std::set<Uuid> usedIDs;
  for (const auto& profile : existingProfiles) usedIDs.insert(profile.id);
  TakenNames taken(existingProfiles);

  for (const auto& imported : bundle.profiles) {
    Profile profile = imported;
    // The store and the registry key profiles by identifier, so a file
    // imported back into the installation that wrote it must not bring
    // existing identifiers in a second time.
    while (usedIDs.count(profile.id)) profile.id = Uuid::generate();
    usedIDs.insert(profile.id);
    // Shortcut names from the file are never trusted: a crafted file could
    // otherwise take over or erase another profile's shortcuts.
    profile.hotkey = Profile::hotkeyIdentifier(profile.id);
    profile.rephraseHotkey = Profile::rephraseHotkeyIdentifier(profile.id);
    // Named as the store names: trimmed, and checked by the store's own
    // comparison against everything merged so far, imported profiles
    // included, so every merged profile passes the store's checks later.
    std::string trimmed(text::trimmedWhitespaceAndNewlines(imported.name));
    std::string name =
        taken.take(trimmed, std::string(text::trimmedWhitespaceAndNewlines(trimmed + " (imported)")));
    if (name != imported.name) result.plan.renamedProfiles.push_back({imported.name, name});
    profile.name = std::move(name);
    result.profiles.push_back(std::move(profile));
  }

  std::set<std::string> patterns;
  for (const auto& entry : existingDictionary) patterns.insert(text::lowercased(entry.pattern));
  result.dictionary = existingDictionary;
  for (const auto& entry : bundle.dictionary) {
    if (patterns.count(text::lowercased(entry.pattern))) {
      ++result.plan.skippedDictionaryDuplicates;
    } else {
      result.dictionary.push_back(entry);
      ++result.plan.newDictionaryEntries;
    }
  }

  if (existingActiveProfileID) {
    result.activeProfileID = *existingActiveProfileID;
  } else if (!result.profiles.empty()) {
    result.activeProfileID = result.profiles.front().id;
  } else {
    result.activeProfileID = Uuid::generate();
  }
  result.llm = bundle.llm;
  result.hotkeys = bundle.hotkeys;
  result.plan.newProfiles = bundle.profiles;
  result.plan.llmProvider = bundle.llm.provider;
  result.plan.hotkeyMode = bundle.hotkeys.mode;
  return result;
}

}  // namespace quendrix::SettingsImporter
