// The application state over real files in a private folder: start-up, the
// profile and dictionary operations, the switches, and what survives a restart.

#include "App/State/AppViewModel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "AppTestDoubles.h"
#include "ManualExecutor.h"
#include "QuendrixCore/Dictionary/DictionaryEntry.h"
#include "App/Diagnostics/QuendrixDebugLog.h"
#include "QuendrixCore/Profiles/ProfileHotkeyRegistry.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix {
namespace {

using testing::AppStateFixture;
using Property = AppViewModel::Property;

class AppViewModelTest : public ::testing::Test {
 protected:
  testing::ManualExecutor main;
  AppStateFixture fixture{main};

  void record(AppViewModel& state) {
    recorded_.clear();
    subscription_ = state.observe([this](Property p) { recorded_.push_back(p); });
  }
  const std::vector<Property>& recorded() const { return recorded_; }

 private:
  std::vector<Property> recorded_;
  Subscription subscription_;
};

TEST_F(AppViewModelTest, FirstStartHasOneSavedDefaultProfileThatKeepsItsIdentifier) {
  AppViewModel& first = fixture.make();
  ASSERT_EQ(first.profiles().size(), 1u);
  EXPECT_EQ(first.profiles()[0].name, "Default");
  EXPECT_EQ(first.activeProfileID(), first.profiles()[0].id);
  EXPECT_TRUE(first.dictionaryEntries().empty());
  EXPECT_FALSE(first.dictationDiagnosticsEnabled());
  EXPECT_EQ(first.apiKeyConfigured(), (std::map<LLMProviderID, bool>{
                                          {LLMProviderID::groq, false},
                                          {LLMProviderID::openai, false},
                                          {LLMProviderID::anthropic, false}}));
  EXPECT_EQ(first.dictationState(), DictationState::idle());
  EXPECT_EQ(first.selectedModel(), WhisperModel::tiny);
  // Saved at once: a shortcut recorded for this profile must still belong to
  // it after a restart.
  EXPECT_TRUE(std::filesystem::exists(fixture.profilesFile()));
  const Uuid id = first.activeProfileID();
  EXPECT_EQ(fixture.make().activeProfileID(), id);
}

TEST_F(AppViewModelTest, UnreadableProfilesFileIsNotOverwrittenAtStart) {
  fixture.dir.write("profiles.json", "{ not json");
  fixture.make();
  std::ifstream in(fixture.profilesFile());
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "{ not json");
}

TEST_F(AppViewModelTest, LegacyDictionaryIsCopiedIntoDefaultOnce) {
  DictionaryEntry legacy{Uuid::generate(), "gpt", "GPT", false, true};
  fixture.dir.write("dictionary.json", nlohmann::json::array({toJson(legacy)}).dump());
  AppViewModel& state = fixture.make();
  EXPECT_EQ(state.dictionaryEntries(), std::vector<DictionaryEntry>{legacy});

  state.removeDictionaryEntry(legacy.id);
  ASSERT_TRUE(state.addDictionaryEntry("other", "Other"));
  // The dictionary is not empty any more, so a restart copies nothing.
  AppViewModel& again = fixture.make();
  ASSERT_EQ(again.dictionaryEntries().size(), 1u);
  EXPECT_EQ(again.dictionaryEntries()[0].pattern, "other");
}

TEST_F(AppViewModelTest, AddProfileLeavesTheActiveOneAndRegistersItsShortcutNames) {
  AppViewModel& state = fixture.make();
  ProfileHotkeyRegistry registry;
  registry.replaceAll(state.profiles(), state.activeProfileID());
  state.setHotkeyRegistry(&registry);
  const Uuid active = state.activeProfileID();

  ASSERT_TRUE(state.addProfile("Work"));
  ASSERT_EQ(state.profiles().size(), 2u);
  const Profile& work = state.profiles()[1];
  EXPECT_EQ(state.activeProfileID(), active);
  EXPECT_EQ(work.hotkey, Profile::hotkeyIdentifier(work.id));
  EXPECT_EQ(work.rephraseHotkey, Profile::rephraseHotkeyIdentifier(work.id));
  EXPECT_EQ(work.streamingMode, StreamingMode::liveReplace);
  EXPECT_EQ(work.recordStartBehavior, RecordStartBehavior::appendAtCursor);
  EXPECT_EQ(registry.registrations().count(work.id), 1u);

  auto duplicate = state.addProfile("work");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().code, ProfileStore::StoreError::Code::duplicateName);
}

TEST_F(AppViewModelTest, RemovingTheActiveProfileActivatesTheFirstRemainingOne) {
  AppViewModel& state = fixture.make();
  ProfileHotkeyRegistry registry;
  state.setHotkeyRegistry(&registry);
  ASSERT_TRUE(state.addProfile("Work"));
  const Uuid defaultID = state.profiles()[0].id;
  const Uuid work = state.profiles()[1].id;
  state.setActiveProfile(work);
  ASSERT_TRUE(state.addDictionaryEntry("k8s", "Kubernetes"));

  ASSERT_TRUE(state.removeProfile(work));
  EXPECT_EQ(state.activeProfileID(), defaultID);
  EXPECT_TRUE(state.dictionaryEntries().empty());
  EXPECT_EQ(registry.activeProfileID(), defaultID);

  auto removeDefault = state.removeProfile(defaultID);
  ASSERT_FALSE(removeDefault);
  EXPECT_EQ(state.profiles().size(), 1u);
}

TEST_F(AppViewModelTest, UnknownProfileLeavesTheRegistryActingForTheStoresActiveProfile) {
  AppViewModel& state = fixture.make();
  ProfileHotkeyRegistry registry;
  registry.replaceAll(state.profiles(), state.activeProfileID());
  state.setHotkeyRegistry(&registry);
  state.setActiveProfile(Uuid::generate());
  EXPECT_EQ(state.activeProfileID(), state.profiles()[0].id);
  EXPECT_EQ(registry.activeProfileID(), state.profiles()[0].id);
  EXPECT_TRUE(registry.activeBindings().dictation.has_value());
}

TEST_F(AppViewModelTest, DictionaryEntriesAreCaseInsensitiveUniqueAndKeepLeadingCase) {
  AppViewModel& state = fixture.make();
  ASSERT_TRUE(state.addDictionaryEntry("gpt", "GPT"));
  EXPECT_FALSE(state.addDictionaryEntry("GPT", "G.P.T."));
  ASSERT_EQ(state.dictionaryEntries().size(), 1u);
  EXPECT_FALSE(state.dictionaryEntries()[0].matchCaseSensitive);
  EXPECT_TRUE(state.dictionaryEntries()[0].preserveLeadingCase);
  EXPECT_EQ(state.profiles()[0].dictionary, state.dictionaryEntries());
}

TEST_F(AppViewModelTest, StreamingModeAndRecordStartChangeOnlyKnownProfiles) {
  AppViewModel& state = fixture.make();
  const Uuid id = state.activeProfileID();
  record(state);
  state.setStreamingMode(StreamingMode::finalOnly, Uuid::generate());
  state.setRecordStartBehavior(RecordStartBehavior::replaceFieldContents, Uuid::generate());
  EXPECT_TRUE(recorded().empty());

  state.setStreamingMode(StreamingMode::finalOnly, id);
  state.setRecordStartBehavior(RecordStartBehavior::replaceFieldContents, id);
  EXPECT_EQ(recorded(), (std::vector<Property>{Property::profiles, Property::profiles}));
  EXPECT_EQ(fixture.make().currentProfile().streamingMode, StreamingMode::finalOnly);
  EXPECT_EQ(fixture.viewModel->currentProfile().recordStartBehavior, RecordStartBehavior::replaceFieldContents);
}

TEST_F(AppViewModelTest, OnlyTheDictationDiagnosticsSwitchSurvivesARestart) {
  AppViewModel& state = fixture.make();
  state.setDictationDiagnostics(true);
  EXPECT_TRUE(QuendrixDebugLog::isEnabled());
  EXPECT_TRUE(DictationAXLog::isEnabled());
  state.setDiagnostics(true);
  state.setSelectedModel(WhisperModel::baseEn);
  state.setHotkeySettings({HotkeyMode::toggle});

  fixture.crashReporting = {};  // a new process: crash reporting is off again
  AppViewModel& again = fixture.make();
  EXPECT_TRUE(again.dictationDiagnosticsEnabled());
  EXPECT_FALSE(again.diagnosticsEnabled());
  EXPECT_EQ(again.selectedModel(), WhisperModel::tiny);
  EXPECT_EQ(again.hotkeySettings().mode, HotkeyMode::holdToTalk);
  again.setDictationDiagnostics(false);
  EXPECT_FALSE(QuendrixDebugLog::isEnabled());
}

TEST_F(AppViewModelTest, SwitchesShowWhatReallyHappened) {
  struct Case {
    const char* name;
    bool loginStartsOn, loginFails, reportingHasAddress;
    bool wantLoginAtStart, wantLoginAfterOn, wantDiagnosticsAfterOn;
  };
  const Case cases[] = {
      {"login item already registered", true, false, true, true, true, true},
      {"login item cannot be written", false, true, true, false, false, true},
      {"no crash-report address built in", false, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fixture.loginItem.enabled = c.loginStartsOn;
    fixture.loginItem.failing = c.loginFails;
    fixture.crashReporting = {};
    fixture.crashReporting.hasAddress = c.reportingHasAddress;
    AppViewModel& state = fixture.make();
    EXPECT_EQ(state.openAtLogin(), c.wantLoginAtStart);
    state.setOpenAtLogin(true);
    EXPECT_EQ(state.openAtLogin(), c.wantLoginAfterOn);
    state.setDiagnostics(true);
    state.setDiagnostics(true);
    EXPECT_EQ(state.diagnosticsEnabled(), c.wantDiagnosticsAfterOn);
    EXPECT_LE(fixture.crashReporting.starts, 1);
    state.setDiagnostics(false);
    EXPECT_FALSE(state.diagnosticsEnabled());
  }
}

TEST_F(AppViewModelTest, KeyStateFollowsTheKeyStoreWithoutCallingItOnTheMainThread) {
  AppViewModel& state = fixture.make();
  std::optional<Expected<void, KeychainError>> stored;
  state.storeAPIKey("gsk_test", LLMProviderID::groq, [&](Expected<void, KeychainError> r) { stored = r; });
  EXPECT_FALSE(stored) << "a completion never runs inside the call";
  fixture.settleKeys();
  ASSERT_TRUE(stored && *stored);
  EXPECT_TRUE(state.apiKeyConfigured().at(LLMProviderID::groq));
  EXPECT_FALSE(state.apiKeyConfigured().at(LLMProviderID::openai));
  EXPECT_EQ(state.apiKeyStoreError(), std::nullopt);
  state.deleteAPIKey(LLMProviderID::groq);
  fixture.settleKeys();
  EXPECT_FALSE(state.apiKeyConfigured().at(LLMProviderID::groq));
  EXPECT_EQ(fixture.keys.callsOnMainThread(), 0);
}

// A keyring that does not answer makes the user wait out its time limit once
// per action: the outcome of the write or removal is the new state, with no
// read-back that would wait again for each provider.
TEST_F(AppViewModelTest, SavingOrRemovingAKeyAsksTheKeyringOnceAndAFailureLeavesWhatIsStored) {
  AppViewModel& state = fixture.make();
  state.storeAPIKey("gsk_test", LLMProviderID::groq);
  fixture.settleKeys();
  ASSERT_TRUE(state.apiKeyConfigured().at(LLMProviderID::groq));
  const KeychainError hung{KeychainError::Kind::notAnswering, 0, "the keyring did not answer within 5 s"};
  fixture.keys.writeFailure = hung;
  fixture.keys.readFailure = hung;
  const struct {
    const char* action;
    std::function<void(std::function<void(Expected<void, KeychainError>)>)> run;
  } cases[] = {
      {"save", [&](auto done) { state.storeAPIKey("gsk_other", LLMProviderID::groq, done); }},
      {"remove", [&](auto done) { state.deleteAPIKey(LLMProviderID::groq, done); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const int before = fixture.keys.calls();
    std::optional<Expected<void, KeychainError>> answer;
    c.run([&](Expected<void, KeychainError> r) { answer = r; });
    fixture.settleKeys();
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(*answer);
    EXPECT_EQ(answer->error(), hung);
    EXPECT_EQ(fixture.keys.calls() - before, 1);
    // The key was neither replaced nor removed: it is still stored.
    EXPECT_TRUE(state.apiKeyConfigured().at(LLMProviderID::groq));
  }
  fixture.keys.writeFailure.reset();
  fixture.keys.readFailure.reset();
  const int before = fixture.keys.calls();
  state.deleteAPIKey(LLMProviderID::groq);
  fixture.settleKeys();
  EXPECT_EQ(fixture.keys.calls() - before, 1);
  EXPECT_FALSE(state.apiKeyConfigured().at(LLMProviderID::groq));
}

TEST_F(AppViewModelTest, EveryAssignmentNotifiesOnceEvenWithoutAChange) {
  AppViewModel& state = fixture.make();
  record(state);
  state.setDictationState(DictationState::idle());
  state.setDictationState(DictationState::recording());
  state.setLastEmittedText("");
  EXPECT_EQ(recorded(), (std::vector<Property>{Property::dictationState, Property::dictationState,
                                               Property::lastEmittedText}));
}

TEST_F(AppViewModelTest, ReloadAfterImportRefillsTheRegistry) {
  AppViewModel& state = fixture.make();
  ProfileHotkeyRegistry registry;
  registry.replaceAll(state.profiles(), state.activeProfileID());
  state.setHotkeyRegistry(&registry);
  Profile imported = ProfileStore::makeDefaultProfile();
  imported.name = "Imported";
  std::vector<Profile> all = state.profiles();
  all.push_back(imported);
  fixture.profileStore->replaceAll(all, imported.id);
  state.reloadFromProfileStore();
  EXPECT_EQ(state.activeProfileID(), imported.id);
  EXPECT_EQ(registry.registrations().size(), 2u);
  EXPECT_EQ(registry.activeProfileID(), imported.id);
}

TEST(DictationStateTest, Labels) {
  EXPECT_EQ(DictationState::idle().label(), "Idle");
  EXPECT_EQ(DictationState::recording().label(), "Recording…");
  EXPECT_EQ(DictationState::transcribing().label(), "Transcribing…");
  EXPECT_EQ(DictationState::error("No mic").label(), "Error: No mic");
  EXPECT_EQ(RephraseState::running().label(), "Rephrasing…");
  EXPECT_EQ(RephraseState::error("Bad key").label(), "Rephrase error: Bad key");
  EXPECT_NE(DictationState::error("a"), DictationState::error("b"));
}

}  // namespace
}  // namespace quendrix
