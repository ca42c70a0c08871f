#pragma once
// One way of dictating: a name, its two shortcut names, a model identifier,
// a dictionary, an optional rephrase prompt and locale, and how streaming and
// the focused field are handled. Stored in the profiles file and carried
// unchanged in the settings file.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"
#include "QuendrixCore/Profiles/RecordDecodeError.h"
#include "QuendrixCore/Profiles/StreamingMode.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Support/Uuid.h"

namespace quendrix {

// A plain value; equal when all ten fields are equal. `id` is fixed when the
// profile is created and identifies it everywhere (store, registry, shortcut
// names); the other fields change in place.
struct Profile {
  Uuid id;
  std::string name;
  std::string hotkey;  // dictation shortcut name under which the shortcut facility stores the combination
  std::string modelId;
  std::vector<DictionaryEntry> dictionary;
  std::optional<std::string> rephrasePrompt;  // absent: the default prompt
  std::optional<std::string> rephraseHotkey;  // rephrase shortcut name
  std::optional<std::string> locale;
  StreamingMode streamingMode = kStreamingModeDefaultForNewProfiles;
  RecordStartBehavior recordStartBehavior = kRecordStartBehaviorDefault;

  // The profile the store creates first; the only one that can never be deleted.
  static constexpr std::string_view defaultProfileName = "Default";

  // "quendrix.profile.<lower-case id>.pushToTalk" (64 characters) and
  // "quendrix.profile.<lower-case id>.rephraseLast" (66). The only source of
  // shortcut names for profiles: the registry, the bridge and the orphan
  // clean-up all key shortcuts by these strings.
  static std::string hotkeyIdentifier(const Uuid& profileID);
  static std::string rephraseHotkeyIdentifier(const Uuid& profileID);

  // What two profile names are compared by wherever they must differ (the
  // store's checks, the import merge): trimmed of white space and newlines,
  // lower-cased and canonically composed, so "Work " and "work", or "é"
  // precomposed and decomposed, count as one name.
  static std::string nameKey(std::string_view name);

  friend bool operator==(const Profile&, const Profile&) = default;
};

// Keys are the field names; "id" in upper case; absent optionals write no key
// (never null); "dictionary" is always written.
nlohmann::json toJson(const Profile& profile);

// "id", "name", "hotkey" and "modelId" are required; a missing or null
// "dictionary" reads as empty, a missing or null optional as absent, a missing
// or null "streamingMode" as finalOnly and "recordStartBehavior" as
// appendAtCursor. Any wrong type, bad UUID, failing dictionary entry or
// unknown raw value fails the whole record. Unknown keys are ignored.
Expected<Profile, RecordDecodeError> profileFromJson(const nlohmann::json& json);

}  // namespace quendrix
