#pragma once
// The one observable application state: the dictation and rephrase status,
// the last transcript and typed text, the hotkey mode, the selected model,
// the profiles with the active one and its dictionary, the rephrase settings,
// which providers have a stored key, and the three switches. Its operations
// are the only place where profiles and dictionaries change (besides applying
// an imported settings file); each change is saved to the profiles file at
// once and copied back into the published state.
//
// Main thread only. Every assignment of a published value notifies the
// observers once, with the property that was assigned, also when the value
// did not change.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "App/State/DictationState.h"
#include "QuendrixCore/Dictionary/DictionaryEntry.h"
#include "QuendrixCore/Hotkeys/HotkeyTypes.h"
#include "QuendrixCore/Profiles/Profile.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/Keychain/KeychainStoring.h"
#include "QuendrixCore/Rephrase/LLMProviderID.h"
#include "QuendrixCore/Rephrase/RephraseSettings.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Support/ObserverList.h"
#include "QuendrixCore/Support/Uuid.h"
#include "QuendrixCore/Transcription/WhisperModel.h"

namespace quendrix {

class APIKeyStoreQueue;
class CrashReporting;
class DictionaryStore;
class LoginItemControlling;
class PermissionsCenter;
class ProfileHotkeyRegistry;
class UserDefaults;

// A model download under way, as its progress reports arrive.
struct ModelDownloadProgressState {
  WhisperModel model = WhisperModel::tiny;
  std::int64_t bytesDone = 0;
  std::int64_t bytesTotal = 0;  // 0 when not known yet
  friend bool operator==(const ModelDownloadProgressState&, const ModelDownloadProgressState&) = default;
};

// A model download that failed, with the sentence the user reads; it stays
// until the next download starts.
struct ModelDownloadFailure {
  WhisperModel model = WhisperModel::tiny;
  std::string message;
  friend bool operator==(const ModelDownloadFailure&, const ModelDownloadFailure&) = default;
};

// Something about the user's settings that the popover must say until it is
// over: a settings file that could not be read (the program runs on without
// it and keeps the file), or a switch whose change could not be stored.
struct SettingsProblem {
  enum class Kind { profilesUnreadable, preferencesUnreadable, switchNotStored, loginItemRefused };
  Kind kind = Kind::profilesUnreadable;
  std::string subject;  // the unreadable file's path, or the switch's label
  std::string reason;   // the system's or the reader's description
  std::string keptAt;   // where an unreadable file is now: its own path until a save moves it aside
  friend bool operator==(const SettingsProblem&, const SettingsProblem&) = default;
};

class AppViewModel {
 public:
  // The published values, in the order they are declared below.
  enum class Property {
    dictationState,
    rephraseState,
    lastTranscript,
    lastEmittedText,
    hotkeySettings,
    selectedModel,
    dictionaryEntries,
    profiles,
    activeProfileID,
    rephraseSettings,
    apiKeyConfigured,
    diagnosticsEnabled,
    openAtLogin,
    dictationDiagnosticsEnabled,
    modelDownload,
    settingsProblems,
  };

  static constexpr char dictationDiagnosticsDefaultsKey[] = "quendrix.dictationDiagnosticsEnabled";

  // Everything given must outlive the state. Loads both stores, copies a
  // legacy dictionary into the "Default" profile when due, saves the first
  // launch's "Default" profile, reads the diagnostics switch and which
  // providers have a key, and reads whether the login item is registered.
  AppViewModel(DictionaryStore& dictionaryStore, ProfileStore& profileStore, PermissionsCenter& permissions,
               APIKeyStoreQueue& apiKeyStore, UserDefaults& userDefaults, LoginItemControlling& loginItem,
               CrashReporting& crashReporting);
  AppViewModel(const AppViewModel&) = delete;
  AppViewModel& operator=(const AppViewModel&) = delete;

  [[nodiscard]] Subscription observe(std::function<void(Property)> observer) {
    return observers_.add(std::move(observer));
  }

  // Published values.
  const DictationState& dictationState() const { return dictationState_; }
  const RephraseState& rephraseState() const { return rephraseState_; }
  const std::string& lastTranscript() const { return lastTranscript_; }
  const std::string& lastEmittedText() const { return lastEmittedText_; }
  const HotkeySettings& hotkeySettings() const { return hotkeySettings_; }
  WhisperModel selectedModel() const { return selectedModel_; }
  const std::vector<DictionaryEntry>& dictionaryEntries() const { return dictionaryEntries_; }
  const std::vector<Profile>& profiles() const { return profiles_; }
  const Uuid& activeProfileID() const { return activeProfileID_; }
  const RephraseSettings& rephraseSettings() const { return rephraseSettings_; }
  // Which providers have a key, as the key store last answered; a provider
  // whose key could not be read counts as having none.
  const std::map<LLMProviderID, bool>& apiKeyConfigured() const { return apiKeyConfigured_; }
  // Why the key store could not be read at the last refresh (a locked or
  // hung keyring), published with apiKeyConfigured; none when it answered.
  const std::optional<KeychainError>& apiKeyStoreError() const { return apiKeyStoreError_; }
  bool diagnosticsEnabled() const { return diagnosticsEnabled_; }
  bool openAtLogin() const { return openAtLogin_; }
  bool dictationDiagnosticsEnabled() const { return dictationDiagnosticsEnabled_; }
  // What the popover must say about the settings, worked out from the stores
  // each time: an unreadable file's line follows the file as a save moves it
  // aside. Observers hear of a change with the property whose change caused
  // it (a save publishes profiles) or with settingsProblems.
  std::vector<SettingsProblem> settingsProblems() const;
  // The model download under way, none when no download runs.
  const std::optional<ModelDownloadProgressState>& modelDownload() const { return modelDownload_; }
  // The last download's failure, published with modelDownload.
  const std::optional<ModelDownloadFailure>& modelDownloadFailure() const { return modelDownloadFailure_; }

  // Writers. The dictation coordinator alone writes the dictation state, the
  // rephrase pipeline alone the rephrase state; the popover writes the
  // settings it shows.
  void setDictationState(DictationState state);
  void setRephraseState(RephraseState state);
  void setLastTranscript(std::string text);
  void setLastEmittedText(std::string text);
  void setHotkeySettings(HotkeySettings settings);
  void setSelectedModel(WhisperModel model);
  void setRephraseSettings(RephraseSettings settings);
  void setModelDownload(std::optional<ModelDownloadProgressState> progress);
  void setModelDownloadFailure(std::optional<ModelDownloadFailure> failure);
  // Stops the model download under way (the popover's Cancel).
  void cancelModelDownload();

  // The services held.
  DictionaryStore& dictionaryStore() const { return dictionaryStore_; }
  ProfileStore& profileStore() const { return profileStore_; }
  PermissionsCenter& permissions() const { return permissions_; }
  APIKeyStoreQueue& apiKeyStore() const { return apiKeyStore_; }
  // Told of added, removed and activated profiles once set; not owned.
  void setHotkeyRegistry(ProfileHotkeyRegistry* registry) { hotkeyRegistry_ = registry; }
  // What cancelModelDownload() does: set by the owner of the downloads.
  void setModelDownloadCancel(std::function<void()> cancel) { cancelModelDownload_ = std::move(cancel); }

  // The active profile; the first profile when none is active; a fresh
  // default profile (not stored) when there are none.
  Profile currentProfile() const;
  std::vector<WhisperModel> availableModels() const;

  using StoreError = ProfileStore::StoreError;
  void setActiveProfile(const Uuid& id);
  Expected<void, StoreError> addProfile(const std::string& name);
  Expected<void, StoreError> removeProfile(const Uuid& id);
  Expected<void, StoreError> renameProfile(const Uuid& id, const std::string& name);
  void setStreamingMode(StreamingMode mode, const Uuid& profileID);
  void setRecordStartBehavior(RecordStartBehavior behavior, const Uuid& profileID);
  Expected<void, StoreError> addDictionaryEntry(const std::string& pattern, const std::string& replacement);
  void removeDictionaryEntry(const Uuid& id);

  // Through the key store's queue, one store call each: its answer sets the
  // provider's key state (a failure leaves it as it was), then `done` (when
  // given) hears it.
  void storeAPIKey(const std::string& key, LLMProviderID provider,
                   std::function<void(Expected<void, KeychainError>)> done = {});
  void deleteAPIKey(LLMProviderID provider, std::function<void(Expected<void, KeychainError>)> done = {});
  // Asks the key store for every provider's key and publishes
  // apiKeyConfigured (and apiKeyStoreError) when all have answered; a
  // provider whose read failed keeps what was known. `done` runs after that.
  void refreshAPIKeyState(std::function<void()> done = {});

  // The "Send anonymous diagnostics" switch: shows whether crash reporting
  // really runs afterwards (off when no reporting address was built in).
  void setDiagnostics(bool enabled);
  // The "Open at login" switch: shows the login item's real state afterwards;
  // a refusal is a settings problem until the switch next changes.
  void setOpenAtLogin(bool enabled);
  // The "Log dictation events" switch: stored, and what is stored afterwards
  // is shown and applied to both trace writers; a failed write is a settings
  // problem until the switch next changes.
  void setDictationDiagnostics(bool enabled);

  // Copies the store's profiles, active identifier and active dictionary into
  // the published state and tells the registry (replaceAll). Used after a
  // settings import has been applied to the store.
  void reloadFromProfileStore();

 private:
  void publishAPIKeyConfigured(LLMProviderID provider, bool configured);
  void notify(Property property) { observers_.notify(property); }
  void publishProfiles();
  void publishActiveProfileID();
  void publishActiveDictionary();
  // Changes one stored profile and saves; a failure leaves the published
  // list as it was and reports nothing.
  void updateProfileQuietly(const Uuid& profileID, const std::function<void(Profile&)>& change);

  DictionaryStore& dictionaryStore_;
  ProfileStore& profileStore_;
  PermissionsCenter& permissions_;
  APIKeyStoreQueue& apiKeyStore_;
  UserDefaults& userDefaults_;
  LoginItemControlling& loginItem_;
  CrashReporting& crashReporting_;
  ProfileHotkeyRegistry* hotkeyRegistry_ = nullptr;
  std::function<void()> cancelModelDownload_;

  DictationState dictationState_;
  RephraseState rephraseState_;
  std::string lastTranscript_;
  std::string lastEmittedText_;
  HotkeySettings hotkeySettings_ = HotkeySettings::defaultSettings();
  WhisperModel selectedModel_ = WhisperModel::tiny;
  std::vector<DictionaryEntry> dictionaryEntries_;
  std::vector<Profile> profiles_;
  Uuid activeProfileID_;
  RephraseSettings rephraseSettings_;
  std::map<LLMProviderID, bool> apiKeyConfigured_;
  std::optional<KeychainError> apiKeyStoreError_;
  bool diagnosticsEnabled_ = false;
  bool openAtLogin_ = false;
  bool dictationDiagnosticsEnabled_ = false;
  std::optional<ModelDownloadProgressState> modelDownload_;
  std::optional<ModelDownloadFailure> modelDownloadFailure_;
  std::optional<SettingsProblem> switchProblem_;
  ObserverList<Property> observers_;
  Liveness liveness_;
};

}  // namespace quendrix
