#pragma once
// Substitutes for the system side of the application state, and a fixture
// that builds a real AppViewModel over files in a private temporary folder.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "App/Permissions/PermissionsCenter.h"
#include "App/Services/SystemServices.h"
#include "App/State/AppViewModel.h"
#include "QuendrixCore/Dictionary/DictionaryStore.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "ManualExecutor.h"
#include "QuendrixCore/Rephrase/APIKeyStoreQueue.h"
#include "QuendrixCore/Rephrase/InMemoryAPIKeyStore.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"

namespace quendrix::testing {

// Answers what the test sets; counts the calls. Safe to read and set from the
// test thread while the centre's queue calls it.
class FakePermissionProbes final : public PermissionProbes {
 public:
  MicrophoneProbe probeMicrophone() override {
    std::unique_lock lock(mutex_);
    ++microphoneProbes;
    microphoneGate_.wait(lock, [&] { return !holdMicrophone_; });
    return {microphone, soundServerReached};
  }
  // While held, microphone probes wait inside the probe (the user has not
  // answered yet); release() lets them answer `status`.
  void holdMicrophone() {
    std::lock_guard lock(mutex_);
    holdMicrophone_ = true;
  }
  void releaseMicrophone(PermissionStatus status) {
    {
      std::lock_guard lock(mutex_);
      microphone = status;
      holdMicrophone_ = false;
    }
    microphoneGate_.notify_all();
  }
  int microphoneProbeCount() {
    std::lock_guard lock(mutex_);
    return microphoneProbes;
  }
  AccessibilityProbe probeAccessibility() override {
    std::unique_lock lock(mutex_);
    ++accessibilityProbes;
    accessibilityGate_.wait(lock, [&] { return !holdAccessibility_; });
    return accessibility;
  }
  // While held, accessibility probes wait inside the probe (a slow bus);
  // releaseAccessibility() lets them answer.
  void holdAccessibility() {
    std::lock_guard lock(mutex_);
    holdAccessibility_ = true;
  }
  void releaseAccessibility() {
    {
      std::lock_guard lock(mutex_);
      holdAccessibility_ = false;
    }
    accessibilityGate_.notify_all();
  }
  bool enableAccessibilityBus() override {
    std::lock_guard lock(mutex_);
    ++enableRequests;
    if (busCanBeEnabled) accessibility.accessibilityBus = true;
    return busCanBeEnabled;
  }
  bool openMicrophoneSettings() override { return ++microphoneSettingsOpened, settingsToolInstalled; }
  bool openAccessibilitySettings() override { return ++accessibilitySettingsOpened, settingsToolInstalled; }

  void set(PermissionStatus mic, AccessibilityProbe acc) {
    std::lock_guard lock(mutex_);
    microphone = mic;
    accessibility = acc;
  }

  PermissionStatus microphone = PermissionStatus::granted;
  bool soundServerReached = true;
  AccessibilityProbe accessibility{true, true};
  bool busCanBeEnabled = true;
  bool settingsToolInstalled = true;
  int microphoneProbes = 0;
  int accessibilityProbes = 0;
  int enableRequests = 0;
  int microphoneSettingsOpened = 0;
  int accessibilitySettingsOpened = 0;

 private:
  std::mutex mutex_;
  std::condition_variable microphoneGate_;
  std::condition_variable accessibilityGate_;
  bool holdMicrophone_ = false;
  bool holdAccessibility_ = false;
};

class FakeLoginItem final : public LoginItemControlling {
 public:
  bool isEnabled() const override { return enabled; }
  Expected<void, std::string> set(bool on) override {
    if (failing) return unexpected(std::string("the autostart folder is read-only"));
    enabled = on;
    return {};
  }
  bool enabled = false;
  bool failing = false;
};

class FakeCrashReporting final : public CrashReporting {
 public:
  bool isEnabled() const override { return running; }
  void enable() override {
    if (running || !hasAddress) return;
    running = true;
    ++starts;
  }
  void disable() override { running = false; }
  bool hasAddress = true;
  bool running = false;
  int starts = 0;
};

// Keeps keys in memory and counts the calls made on the thread that built it
// (the tests' main thread): the real store waits on a daemon that may hang,
// so no call may ever come from there.
class ThreadRecordingKeyStore final : public APIKeyStoring {
 public:
  Expected<std::optional<std::string>, KeychainError> read(LLMProviderID provider) override {
    note();
    if (readFailure) return unexpected(*readFailure);
    return keys.read(provider);
  }
  Expected<void, KeychainError> write(const std::string& key, LLMProviderID provider) override {
    note();
    if (writeFailure) return unexpected(*writeFailure);
    return keys.write(key, provider);
  }
  Expected<void, KeychainError> remove(LLMProviderID provider) override {
    note();
    if (writeFailure) return unexpected(*writeFailure);
    return keys.remove(provider);
  }
  int callsOnMainThread() const { return onMain_.load(); }
  // Every call that reached the store so far.
  int calls() const { return calls_.load(); }
  void forgetCalls() { onMain_ = 0; }

  InMemoryAPIKeyStore keys;
  // Set while no call runs: what every read answers instead of the key.
  std::optional<KeychainError> readFailure;
  // The same for writes and removals.
  std::optional<KeychainError> writeFailure;

 private:
  void note() {
    ++calls_;
    if (std::this_thread::get_id() == mainThread_) ++onMain_;
  }
  const std::thread::id mainThread_ = std::this_thread::get_id();
  std::atomic<int> onMain_{0};
  std::atomic<int> calls_{0};
};

// Everything an AppViewModel needs, over files in `dir`. make() builds the
// state; call it again to "restart" over the same files.
struct AppStateFixture {
  explicit AppStateFixture(Executor& main) : main(main), permissions(main, probes) {}

  std::filesystem::path profilesFile() const { return dir / "profiles.json"; }
  std::filesystem::path legacyDictionaryFile() const { return dir / "dictionary.json"; }
  std::filesystem::path defaultsFile() const { return dir / "user-defaults.json"; }

  AppViewModel& make() {
    viewModel.reset();
    dictionaryStore.emplace(legacyDictionaryFile());
    profileStore.emplace(profilesFile());
    userDefaults.emplace(defaultsFile());
    viewModel = std::make_unique<AppViewModel>(*dictionaryStore, *profileStore, permissions, keyQueue,
                                               *userDefaults, loginItem, crashReporting);
    settleKeys();
    return *viewModel;
  }

  // Lets the key store's calls made so far, and those their completions
  // make, run to their end (on a test's manual executor; a real one runs
  // them by itself).
  void settleKeys() {
    auto* manual = dynamic_cast<ManualExecutor*>(&main);
    if (manual == nullptr) return;
    do {
      keyQueue.waitUntilIdle();
    } while (manual->runUntilIdle() > 0);
  }

  Executor& main;
  TempDir dir;
  std::shared_ptr<FakePermissionProbes> probes = std::make_shared<FakePermissionProbes>();
  PermissionsCenter permissions;
  ThreadRecordingKeyStore keys;
  APIKeyStoreQueue keyQueue{main, keys};
  FakeLoginItem loginItem;
  FakeCrashReporting crashReporting;
  std::optional<DictionaryStore> dictionaryStore;
  std::optional<ProfileStore> profileStore;
  std::optional<UserDefaults> userDefaults;
  std::unique_ptr<AppViewModel> viewModel;
};

}  // namespace quendrix::testing
