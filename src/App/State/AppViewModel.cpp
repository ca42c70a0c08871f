#include "App/State/AppViewModel.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/Services/SystemServices.h"
#include "QuendrixCore/Dictionary/DictionaryStore.h"
#include "QuendrixCore/Profiles/ProfileHotkeyRegistry.h"
#include "QuendrixCore/Rephrase/APIKeyStoreQueue.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"

namespace quendrix {

namespace {

const Profile* findProfile(const std::vector<Profile>& profiles, const Uuid& id) {
  auto it = std::find_if(profiles.begin(), profiles.end(), [&](const Profile& p) { return p.id == id; });
  return it == profiles.end() ? nullptr : &*it;
}

bool fileExists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found && !error;
}

void applyTraceSwitch(bool enabled) {
  QuendrixDebugLog::setEnabled(enabled);
  DictationAXLog::setEnabled(enabled);
}

}  // namespace

AppViewModel::AppViewModel(DictionaryStore& dictionaryStore, ProfileStore& profileStore, PermissionsCenter& permissions,
                           APIKeyStoreQueue& apiKeyStore, UserDefaults& userDefaults, LoginItemControlling& loginItem,
                           CrashReporting& crashReporting)
    : dictionaryStore_(dictionaryStore),
      profileStore_(profileStore),
      permissions_(permissions),
      apiKeyStore_(apiKeyStore),
      userDefaults_(userDefaults),
      loginItem_(loginItem),
      crashReporting_(crashReporting),
      activeProfileID_(Uuid::generate()) {
  // A first launch has no profiles file yet: the store makes a "Default"
  // profile with a fresh identifier, which must be saved at once, or the next
  // start would make another one and take the shortcut recorded for this one
  // for an orphan.
  const bool firstLaunch = !fileExists(profileStore_.url());
  (void)dictionaryStore_.load();
  const bool loaded = profileStore_.load().has_value();
  const bool copiedLegacy = profileStore_.migrateLegacyDictionary(dictionaryStore_.entries());
  if (copiedLegacy || (firstLaunch && loaded)) (void)profileStore_.save();

  profiles_ = profileStore_.profiles();
  activeProfileID_ = profileStore_.activeProfileID();
  const Profile* active = findProfile(profiles_, activeProfileID_);
  dictionaryEntries_ = active ? active->dictionary : std::vector<DictionaryEntry>{};

  dictationDiagnosticsEnabled_ = userDefaults_.boolValue(dictationDiagnosticsDefaultsKey);
  applyTraceSwitch(dictationDiagnosticsEnabled_);
  // None known until the key store answers, which may take a while.
  for (LLMProviderID provider : kAllLLMProviderIDs) apiKeyConfigured_[provider] = false;
  refreshAPIKeyState();
  openAtLogin_ = loginItem_.isEnabled();
  diagnosticsEnabled_ = crashReporting_.isEnabled();
}

void AppViewModel::setDictationState(DictationState state) {
  dictationState_ = std::move(state);
  notify(Property::dictationState);
}

void AppViewModel::setRephraseState(RephraseState state) {
  rephraseState_ = std::move(state);
  notify(Property::rephraseState);
}

void AppViewModel::setLastTranscript(std::string text) {
  lastTranscript_ = std::move(text);
  notify(Property::lastTranscript);
}

void AppViewModel::setLastEmittedText(std::string text) {
  lastEmittedText_ = std::move(text);
  notify(Property::lastEmittedText);
}

void AppViewModel::setHotkeySettings(HotkeySettings settings) {
  hotkeySettings_ = settings;
  notify(Property::hotkeySettings);
}

void AppViewModel::setSelectedModel(WhisperModel model) {
  selectedModel_ = model;
  notify(Property::selectedModel);
}

void AppViewModel::setRephraseSettings(RephraseSettings settings) {
  rephraseSettings_ = std::move(settings);
  notify(Property::rephraseSettings);
}

void AppViewModel::setModelDownload(std::optional<ModelDownloadProgressState> progress) {
  modelDownload_ = progress;
  notify(Property::modelDownload);
}

void AppViewModel::setModelDownloadFailure(std::optional<ModelDownloadFailure> failure) {
  modelDownloadFailure_ = std::move(failure);
  notify(Property::modelDownload);
}

void AppViewModel::cancelModelDownload() {
  if (cancelModelDownload_) cancelModelDownload_();
}

Profile AppViewModel::currentProfile() const {
  if (const Profile* active = findProfile(profiles_, activeProfileID_)) return *active;
  if (!profiles_.empty()) return profiles_.front();
  return ProfileStore::makeDefaultProfile();
}

std::vector<WhisperModel> AppViewModel::availableModels() const {
  return ModelCatalog::defaultCatalog().availableModels(text::currentLanguageCode());
}

void AppViewModel::publishProfiles() {
  profiles_ = profileStore_.profiles();
  notify(Property::profiles);
}

void AppViewModel::publishActiveProfileID() {
  activeProfileID_ = profileStore_.activeProfileID();
  notify(Property::activeProfileID);
}

void AppViewModel::publishActiveDictionary() {
  dictionaryEntries_ = currentProfile().dictionary;
  notify(Property::dictionaryEntries);
}

void AppViewModel::setActiveProfile(const Uuid& id) {
  (void)profileStore_.setActive(id);
  (void)profileStore_.save();
  publishActiveProfileID();
  publishActiveDictionary();
  // The store's answer, not the request: an unknown identifier leaves the
  // store's active profile, and the registry must act for that one.
  if (hotkeyRegistry_) hotkeyRegistry_->setActive(activeProfileID_);
}

Expected<void, AppViewModel::StoreError> AppViewModel::addProfile(const std::string& name) {
  Profile profile;
  profile.id = Uuid::generate();
  profile.name = name;
  profile.hotkey = Profile::hotkeyIdentifier(profile.id);
  profile.modelId = std::string(rawValue(ModelCatalog::recommendedDefault(text::currentLanguageCode())));
  profile.rephraseHotkey = Profile::rephraseHotkeyIdentifier(profile.id);
  profile.streamingMode = StreamingMode::liveReplace;
  profile.recordStartBehavior = RecordStartBehavior::appendAtCursor;
  if (auto added = profileStore_.add(profile); !added) return added;
  if (auto saved = profileStore_.save(); !saved) return saved;
  publishProfiles();
  if (hotkeyRegistry_) hotkeyRegistry_->registerProfile(profile);
  return {};
}

Expected<void, AppViewModel::StoreError> AppViewModel::removeProfile(const Uuid& id) {
  if (auto removed = profileStore_.remove(id); !removed) return removed;
  if (auto saved = profileStore_.save(); !saved) return saved;
  publishProfiles();
  publishActiveProfileID();
  publishActiveDictionary();
  if (hotkeyRegistry_) {
    hotkeyRegistry_->unregister(id);
    hotkeyRegistry_->setActive(activeProfileID_);
  }
  return {};
}

Expected<void, AppViewModel::StoreError> AppViewModel::renameProfile(const Uuid& id, const std::string& name) {
  if (auto renamed = profileStore_.rename(id, name); !renamed) return renamed;
  if (auto saved = profileStore_.save(); !saved) return saved;
  publishProfiles();
  return {};
}

void AppViewModel::updateProfileQuietly(const Uuid& profileID, const std::function<void(Profile&)>& change) {
  const Profile* found = findProfile(profileStore_.profiles(), profileID);
  if (!found) return;
  Profile copy = *found;
  change(copy);
  if (!profileStore_.update(copy) || !profileStore_.save()) return;
  publishProfiles();
}

void AppViewModel::setStreamingMode(StreamingMode mode, const Uuid& profileID) {
  updateProfileQuietly(profileID, [mode](Profile& p) { p.streamingMode = mode; });
}

void AppViewModel::setRecordStartBehavior(RecordStartBehavior behavior, const Uuid& profileID) {
  updateProfileQuietly(profileID, [behavior](Profile& p) { p.recordStartBehavior = behavior; });
}

Expected<void, AppViewModel::StoreError> AppViewModel::addDictionaryEntry(const std::string& pattern,
                                                                         const std::string& replacement) {
  DictionaryEntry entry;
  entry.id = Uuid::generate();
  entry.pattern = pattern;
  entry.replacement = replacement;
  entry.matchCaseSensitive = false;
  entry.preserveLeadingCase = true;
  if (auto added = profileStore_.addDictionaryEntry(activeProfileID_, entry); !added) return added;
  if (auto saved = profileStore_.save(); !saved) return saved;
  publishProfiles();
  publishActiveDictionary();
  return {};
}

void AppViewModel::removeDictionaryEntry(const Uuid& id) {
  (void)profileStore_.removeDictionaryEntry(activeProfileID_, id);
  (void)profileStore_.save();
  publishProfiles();
  publishActiveDictionary();
}

void AppViewModel::storeAPIKey(const std::string& key, LLMProviderID provider,
                               std::function<void(Expected<void, KeychainError>)> done) {
  // A blank key removes the stored one.
  const bool storesAKey = !text::trimmedWhitespaceAndNewlines(key).empty();
  apiKeyStore_.write(key, provider, liveness_.guard([this, provider, storesAKey, done = std::move(done)](
                                                        Expected<void, KeychainError> written) {
    if (written) publishAPIKeyConfigured(provider, storesAKey);
    if (done) done(written);
  }));
}

void AppViewModel::deleteAPIKey(LLMProviderID provider, std::function<void(Expected<void, KeychainError>)> done) {
  apiKeyStore_.remove(provider, liveness_.guard([this, provider, done = std::move(done)](
                                                    Expected<void, KeychainError> removed) {
    if (removed) publishAPIKeyConfigured(provider, false);
    if (done) done(removed);
  }));
}

void AppViewModel::publishAPIKeyConfigured(LLMProviderID provider, bool configured) {
  // The store's answer to the write or removal is what it now holds: no read
  // back, which would make the user wait out a keyring that does not answer
  // once more for every provider. A failed call changed nothing.
  auto next = apiKeyConfigured_;
  next[provider] = configured;
  apiKeyConfigured_ = std::move(next);
  notify(Property::apiKeyConfigured);
}

void AppViewModel::refreshAPIKeyState(std::function<void()> done) {
  // The reads run in order on the key store's queue: the last one to answer
  // publishes what all of them found.
  struct Refresh {
    std::map<LLMProviderID, bool> configured;
    std::optional<KeychainError> error;
    std::size_t answered = 0;
    std::function<void()> done;
  };
  auto refresh = std::make_shared<Refresh>();
  refresh->done = std::move(done);
  for (LLMProviderID provider : kAllLLMProviderIDs) {
    apiKeyStore_.read(provider, liveness_.guard([this, refresh, provider](APIKeyStoreQueue::ReadResult key) {
      // A read that fails says nothing of the key: what was known stays.
      const auto known = apiKeyConfigured_.find(provider);
      refresh->configured[provider] =
          key ? key->has_value() : known != apiKeyConfigured_.end() && known->second;
      if (!key && !refresh->error) refresh->error = key.error();
      if (++refresh->answered < kAllLLMProviderIDs.size()) return;
      apiKeyConfigured_ = std::move(refresh->configured);
      apiKeyStoreError_ = std::move(refresh->error);
      notify(Property::apiKeyConfigured);
      if (refresh->done) refresh->done();
    }));
  }
}

void AppViewModel::setDiagnostics(bool enabled) {
  if (enabled) {
    crashReporting_.enable();
  } else {
    crashReporting_.disable();
  }
  diagnosticsEnabled_ = crashReporting_.isEnabled();
  notify(Property::diagnosticsEnabled);
}

void AppViewModel::setOpenAtLogin(bool enabled) {
  auto changed = loginItem_.set(enabled);
  openAtLogin_ = loginItem_.isEnabled();
  if (changed) {
    if (switchProblem_ && switchProblem_->kind == SettingsProblem::Kind::loginItemRefused) switchProblem_.reset();
  } else {
    switchProblem_ = SettingsProblem{SettingsProblem::Kind::loginItemRefused, "Open at login", changed.error(), {}};
  }
  notify(Property::openAtLogin);
  notify(Property::settingsProblems);
}

void AppViewModel::setDictationDiagnostics(bool enabled) {
  auto stored = userDefaults_.set(dictationDiagnosticsDefaultsKey, enabled);
  // What the file holds, not what was asked: a restart reads the file.
  dictationDiagnosticsEnabled_ = userDefaults_.boolValue(dictationDiagnosticsDefaultsKey);
  if (stored) {
    if (switchProblem_ && switchProblem_->kind == SettingsProblem::Kind::switchNotStored) switchProblem_.reset();
  } else {
    switchProblem_ = SettingsProblem{SettingsProblem::Kind::switchNotStored, "Log dictation events", stored.error(),
                                     userDefaults_.file().string()};
  }
  applyTraceSwitch(dictationDiagnosticsEnabled_);
  notify(Property::dictationDiagnosticsEnabled);
  notify(Property::settingsProblems);
}

std::vector<SettingsProblem> AppViewModel::settingsProblems() const {
  std::vector<SettingsProblem> problems;
  if (profileStore_.lastLoadFailed()) {
    const auto& moved = profileStore_.movedAsideFile();
    problems.push_back({SettingsProblem::Kind::profilesUnreadable, profileStore_.url().string(),
                        profileStore_.loadError().value_or(""),
                        moved ? moved->string() : profileStore_.url().string()});
  }
  if (const auto& error = userDefaults_.loadError()) {
    const auto& moved = userDefaults_.movedAsideFile();
    problems.push_back({SettingsProblem::Kind::preferencesUnreadable, userDefaults_.file().string(), *error,
                        moved ? moved->string() : userDefaults_.file().string()});
  }
  if (switchProblem_) problems.push_back(*switchProblem_);
  return problems;
}

void AppViewModel::reloadFromProfileStore() {
  publishProfiles();
  publishActiveProfileID();
  publishActiveDictionary();
  if (hotkeyRegistry_) hotkeyRegistry_->replaceAll(profiles_, activeProfileID_);
}

}  // namespace quendrix
