#include "QuendrixCore/Profiles/ProfileStore.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Profiles/JsonFields.h"
#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/JsonDocument.h"
#include "QuendrixCore/Support/Unicode.h"

namespace fs = std::filesystem;

namespace quendrix {
namespace {

using StoreError = ProfileStore::StoreError;

Expected<std::pair<std::vector<Profile>, Uuid>, std::string> decodeFile(const std::string& bytes) {
  auto parsed = parseJsonDocument(bytes);
  if (!parsed) return unexpected("the file is not valid JSON: " + parsed.error());
  const nlohmann::json& json = *parsed;
  if (!json.is_object()) return unexpected(std::string("the file does not hold a JSON object"));
  auto active = json_fields::requiredUuid(json, "activeProfileID");
  if (!active) return unexpected(active.error().description);
  auto list = json.find("profiles");
  if (list == json.end()) return unexpected(json_fields::keyNotFound("profiles").description);
  if (!list->is_array()) return unexpected(json_fields::typeMismatch("profiles", "an array").description);
  std::vector<Profile> profiles;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto profile = profileFromJson((*list)[i]);
    if (!profile) return unexpected(profile.error().within("profiles[" + std::to_string(i) + "]").description);
    profiles.push_back(std::move(*profile));
  }
  return std::pair{std::move(profiles), *active};
}

}  // namespace

ProfileStore::ProfileStore(std::optional<fs::path> url) : url_(url ? std::move(*url) : defaultURL()) {
  profiles_.push_back(makeDefaultProfile());
  activeProfileID_ = profiles_.front().id;
  rememberPersisted();
}

fs::path ProfileStore::defaultURL() {
  auto folder = dataDirectory();
  return folder ? *folder / "profiles.json" : fs::path();
}

Profile ProfileStore::makeDefaultProfile() {
  Uuid id = Uuid::generate();
  return Profile{id,
                 std::string(Profile::defaultProfileName),
                 Profile::hotkeyIdentifier(id),
                 "tiny",
                 {},
                 std::nullopt,
                 Profile::rephraseHotkeyIdentifier(id),
                 std::nullopt,
                 kStreamingModeDefaultForNewProfiles,
                 kRecordStartBehaviorDefault};
}

const Profile& ProfileStore::activeProfile() const {
  for (const auto& profile : profiles_) {
    if (profile.id == activeProfileID_) return profile;
  }
  return profiles_.front();
}

Profile* ProfileStore::find(const Uuid& id) {
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == id; });
  return it == profiles_.end() ? nullptr : &*it;
}

void ProfileStore::rememberPersisted() {
  persistedProfiles_ = profiles_;
  persistedActiveProfileID_ = activeProfileID_;
}

std::optional<std::set<Uuid>> ProfileStore::identifiersInKeptFiles(const fs::path& url) {
  std::set<Uuid> found;
  if (url.empty()) return found;
  const std::string prefix = url.filename().string() + ".unreadable-";
  std::error_code error;
  for (fs::directory_iterator it(url.parent_path(), error), end; !error && it != end; it.increment(error)) {
    if (it->path().filename().string().rfind(prefix, 0) != 0) continue;
    auto text = readWholeFile(it->path(), kMaxFileBytes);
    if (!text) return std::nullopt;
    bool anyIdentifier = false;
    // Any 36-character hyphenated identifier, wherever it stands.
    auto isHex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    for (std::size_t at = 0; at + 36 <= text->size(); ++at) {
      if (!isHex((*text)[at]) || (at > 0 && (isHex((*text)[at - 1]) || (*text)[at - 1] == '-'))) continue;
      if (auto id = Uuid::parse(std::string_view(*text).substr(at, 36))) {
        found.insert(*id);
        anyIdentifier = true;
        at += 35;
      }
    }
    // Garbage, or a file whose identifiers were lost: its profiles are unknown.
    if (!anyIdentifier) return std::nullopt;
  }
  // A folder that cannot be listed may hide a kept copy.
  if (error && error != std::errc::no_such_file_or_directory) return std::nullopt;
  return found;
}

Expected<void, StoreError> ProfileStore::load() {
  lastLoadFailed_ = false;
  loadError_.reset();
  std::error_code ec;
  auto status = fs::status(url_, ec);
  if (url_.empty() || status.type() == fs::file_type::not_found) return {};

  auto bytes = readWholeFile(url_, kMaxFileBytes);
  auto decoded = bytes ? decodeFile(*bytes) : unexpected(bytes.error());
  if (!decoded) {
    unreadableFile_ = true;
    lastLoadFailed_ = true;
    loadError_ = decoded.error();
    return unexpected(StoreError::readFailed(decoded.error()));
  }
  unreadableFile_ = false;
  auto& [profiles, storedActive] = *decoded;
  if (profiles.empty()) return {};

  for (auto& profile : profiles) {
    if (profile.hotkey.empty()) profile.hotkey = Profile::hotkeyIdentifier(profile.id);
    if (!profile.rephraseHotkey) profile.rephraseHotkey = Profile::rephraseHotkeyIdentifier(profile.id);
  }
  bool listed = std::any_of(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == storedActive; });
  activeProfileID_ = listed ? storedActive : profiles.front().id;
  profiles_ = std::move(profiles);
  // Filled-in shortcut names reach the file with the next save; until then
  // the file holds the list as read.
  rememberPersisted();
  return {};
}

Expected<void, StoreError> ProfileStore::moveUnreadableFileAside() {
  auto moved = quendrix::moveUnreadableFileAside(url_);
  if (!moved) return unexpected(StoreError::writeFailed(moved.error()));
  if (*moved) movedAsideFile_ = **moved;
  unreadableFile_ = false;
  return {};
}

Expected<void, StoreError> ProfileStore::save() {
  auto fail = [&](std::string description) -> Expected<void, StoreError> {
    profiles_ = persistedProfiles_;
    activeProfileID_ = persistedActiveProfileID_;
    return unexpected(StoreError::writeFailed(std::move(description)));
  };
  if (url_.empty()) return fail("no folder is available for the application's data");
  if (unreadableFile_) {
    if (auto moved = moveUnreadableFileAside(); !moved) return fail(moved.error().text);
  }
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& profile : profiles_) profiles.push_back(toJson(profile));
  nlohmann::json document{{"activeProfileID", activeProfileID_.string()}, {"profiles", std::move(profiles)}};
  if (auto written = writeJsonAtomically(url_, document); !written) return fail(written.error());
  rememberPersisted();
  return {};
}

Expected<void, StoreError> ProfileStore::ensureNameAvailable(std::string_view name, const Uuid& excludingID) const {
  std::string candidate = Profile::nameKey(name);
  for (const auto& profile : profiles_) {
    if (profile.id == excludingID) continue;
    // Stored names are trimmed here too: "Work " and "work" would look the
    // same in every menu.
    if (Profile::nameKey(profile.name) == candidate) return unexpected(StoreError::duplicateName(std::string(name)));
  }
  return {};
}

Expected<void, StoreError> ProfileStore::ensureHotkeyAvailable(const std::string& hotkey,
                                                               const Uuid& excludingID) const {
  if (hotkey.empty()) return {};
  for (const auto& profile : profiles_) {
    if (profile.id == excludingID) continue;
    if (profile.hotkey == hotkey || (profile.rephraseHotkey && *profile.rephraseHotkey == hotkey)) {
      return unexpected(StoreError::duplicateHotkey(hotkey));
    }
  }
  return {};
}

Expected<void, StoreError> ProfileStore::add(Profile profile) {
  if (auto ok = ensureNameAvailable(profile.name, profile.id); !ok) return ok;
  if (auto ok = ensureHotkeyAvailable(profile.hotkey, profile.id); !ok) return ok;
  if (profile.rephraseHotkey) {
    if (auto ok = ensureHotkeyAvailable(*profile.rephraseHotkey, profile.id); !ok) return ok;
  }
  profiles_.push_back(std::move(profile));
  return {};
}

Expected<void, StoreError> ProfileStore::rename(const Uuid& id, std::string_view newName) {
  std::string trimmed(text::trimmedWhitespaceAndNewlines(newName));
  Profile* profile = find(id);
  if (!profile) return unexpected(StoreError::profileNotFound(id));
  if (auto ok = ensureNameAvailable(trimmed, id); !ok) return ok;
  profile->name = std::move(trimmed);
  return {};
}

Expected<void, StoreError> ProfileStore::update(Profile updated) {
  Profile* profile = find(updated.id);
  if (!profile) return unexpected(StoreError::profileNotFound(updated.id));
  if (auto ok = ensureNameAvailable(updated.name, updated.id); !ok) return ok;
  if (auto ok = ensureHotkeyAvailable(updated.hotkey, updated.id); !ok) return ok;
  if (updated.rephraseHotkey) {
    if (auto ok = ensureHotkeyAvailable(*updated.rephraseHotkey, updated.id); !ok) return ok;
  }
  *profile = std::move(updated);
  return {};
}

bool ProfileStore::isDefaultProfile(const Profile& profile) { return profile.name == Profile::defaultProfileName; }

Expected<void, StoreError> ProfileStore::remove(const Uuid& id) {
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.id == id; });
  if (it == profiles_.end()) return unexpected(StoreError::profileNotFound(id));
  if (isDefaultProfile(*it)) return unexpected(StoreError::cannotDeleteDefault());
  profiles_.erase(it);
  // The list must never be empty; the last profile gives way to a fresh
  // default one, as an empty replaceAll() does.
  if (profiles_.empty()) profiles_.push_back(makeDefaultProfile());
  if (activeProfileID_ == id || !find(activeProfileID_)) activeProfileID_ = profiles_.front().id;
  return {};
}

Expected<void, StoreError> ProfileStore::setActive(const Uuid& id) {
  if (!find(id)) return unexpected(StoreError::profileNotFound(id));
  activeProfileID_ = id;
  return {};
}

void ProfileStore::replaceAll(std::vector<Profile> profiles, std::optional<Uuid> activeID) {
  if (profiles.empty()) {
    profiles_ = {makeDefaultProfile()};
    activeProfileID_ = profiles_.front().id;
    return;
  }
  profiles_ = std::move(profiles);
  bool listed = activeID && find(*activeID);
  activeProfileID_ = listed ? *activeID : profiles_.front().id;
}

Expected<void, StoreError> ProfileStore::addDictionaryEntry(const Uuid& profileID, DictionaryEntry entry) {
  Profile* profile = find(profileID);
  if (!profile) return unexpected(StoreError::profileNotFound(profileID));
  std::string pattern = text::lowercased(entry.pattern);
  for (const auto& existing : profile->dictionary) {
    if (text::lowercased(existing.pattern) == pattern) {
      return unexpected(StoreError::duplicateDictionaryPattern(entry.pattern));
    }
  }
  profile->dictionary.push_back(std::move(entry));
  return {};
}

Expected<void, StoreError> ProfileStore::removeDictionaryEntry(const Uuid& profileID, const Uuid& entryID) {
  Profile* profile = find(profileID);
  if (!profile) return unexpected(StoreError::profileNotFound(profileID));
  std::erase_if(profile->dictionary, [&](const DictionaryEntry& e) { return e.id == entryID; });
  return {};
}

Expected<void, StoreError> ProfileStore::setDictionary(const Uuid& profileID, std::vector<DictionaryEntry> entries) {
  Profile* profile = find(profileID);
  if (!profile) return unexpected(StoreError::profileNotFound(profileID));
  profile->dictionary = std::move(entries);
  return {};
}

bool ProfileStore::migrateLegacyDictionary(const std::vector<DictionaryEntry>& legacy) {
  if (legacy.empty()) return false;
  auto it = std::find_if(profiles_.begin(), profiles_.end(), [](const Profile& p) { return isDefaultProfile(p); });
  if (it == profiles_.end() || !it->dictionary.empty()) return false;
  it->dictionary = legacy;
  return true;
}

}  // namespace quendrix
