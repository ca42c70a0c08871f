// The three feature panels (rephrase, profiles, advanced) over a real
// application state, with the failures the user must see.

#include <gtest/gtest.h>

#include <QTest>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "QuendrixCore/SettingsExportImport/SettingsExporter.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "UI/AdvancedPanel.h"
#include "UI/ProfilesPanel.h"
#include "UI/RephrasePanel.h"
#include "UiTestSupport.h"

namespace quendrix::ui {
namespace {

using testing::UiFixture;

// A key store whose writes and removals can be made to fail, as a locked
// keyring does, and whose calls can be held, as a hung keyring holds them.
// Called on the key queue's thread.
class FlakyKeyStore final : public APIKeyStoring {
 public:
  Expected<std::optional<std::string>, KeychainError> read(LLMProviderID provider) override {
    wait();
    if (notAnswering) return unexpected(KeychainError{KeychainError::Kind::notAnswering, 0, {}});
    return keys.read(provider);
  }
  Expected<void, KeychainError> write(const std::string& key, LLMProviderID provider) override {
    wait();
    if (notAnswering) return unexpected(KeychainError{KeychainError::Kind::notAnswering, 0, {}});
    if (failing) return unexpected(KeychainError{KeychainError::Kind::locked, 0, {}});
    return keys.write(key, provider);
  }
  Expected<void, KeychainError> remove(LLMProviderID provider) override {
    wait();
    if (notAnswering) return unexpected(KeychainError{KeychainError::Kind::notAnswering, 0, {}});
    if (failing) return unexpected(KeychainError{KeychainError::Kind::locked, 0, {}});
    return keys.remove(provider);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    gate_.notify_all();
  }

  InMemoryAPIKeyStore keys;
  std::atomic<bool> failing = false;
  std::atomic<bool> notAnswering = false;

 private:
  void wait() {
    std::unique_lock lock(mutex_);
    gate_.wait(lock, [&] { return !held_; });
  }
  std::mutex mutex_;
  std::condition_variable gate_;
  bool held_ = false;
};

class RephrasePanelTest : public ::testing::Test, protected UiFixture {
 protected:
  RephrasePanelTest()
      : flakyState(*state.dictionaryStore, *state.profileStore, state.permissions, keyQueue, *state.userDefaults,
                   state.loginItem, state.crashReporting),
        panel(flakyState, *shortcuts, providerFactory()) {
    settle();
  }

  void refresh() { panel.refresh(); }
  // Lets the keyring calls made so far answer, and the panel hear them.
  void settle() {
    do {
      keyQueue.waitUntilIdle();
    } while (main.runUntilIdle() > 0);
  }
  std::optional<std::string> storedKey(LLMProviderID id) { return keyStore.keys.read(id).value(); }

  FlakyKeyStore keyStore;
  APIKeyStoreQueue keyQueue{main, keyStore};
  AppViewModel flakyState;
  RephrasePanel panel;
};

TEST_F(RephrasePanelTest, ProvidersInOrderAndSwitchingClearsTheFieldAndTheLine) {
  const char* names[] = {"Groq", "OpenAI", "Anthropic"};
  for (std::size_t i = 0; i < kAllLLMProviderIDs.size(); ++i) {
    EXPECT_EQ(panel.providerButton(kAllLLMProviderIDs[i])->text(), names[i]);
  }
  EXPECT_TRUE(panel.providerButton(LLMProviderID::groq)->isChecked());
  panel.keyField()->setText("typed");
  panel.saveButton()->click();
  settle();
  EXPECT_EQ(panel.connectionLine()->text(), "Saved.");

  panel.providerButton(LLMProviderID::openai)->click();
  EXPECT_EQ(flakyState.rephraseSettings().provider, LLMProviderID::openai);
  EXPECT_TRUE(panel.connectionLine()->isHidden());
  EXPECT_TRUE(panel.keyField()->text().isEmpty());
  EXPECT_EQ(panel.modelField()->placeholderText(), "gpt-4o-mini");

  // The segments are one Tab stop; the arrow keys choose.
  panel.show();
  QApplication::setActiveWindow(&panel);
  panel.providerButton(LLMProviderID::openai)->setFocus();
  QTest::keyClick(panel.providerButton(LLMProviderID::openai), Qt::Key_Right);
  EXPECT_EQ(flakyState.rephraseSettings().provider, LLMProviderID::anthropic);
}

TEST_F(RephrasePanelTest, BlankKeysCannotBeSavedOrTested) {
  const struct {
    const char* text;
    bool enabled;
  } cases[] = {{"", false}, {"   ", false}, {"\t \n", false}, {" gsk_x ", true}};
  for (const auto& c : cases) {
    panel.keyField()->setText(c.text);
    EXPECT_EQ(panel.saveButton()->isEnabled(), c.enabled) << '"' << c.text << '"';
    EXPECT_EQ(panel.testButton()->isEnabled(), c.enabled) << '"' << c.text << '"';
  }
}

TEST_F(RephrasePanelTest, AStoredKeyIsNeverShownAndCanBeReplacedOrRemoved) {
  panel.keyField()->setText("  gsk_secret  ");
  panel.saveButton()->click();
  settle();
  EXPECT_EQ(storedKey(LLMProviderID::groq), "gsk_secret");
  EXPECT_EQ(panel.connectionLine()->text(), "Saved.");
  EXPECT_TRUE(panel.keyField()->text().isEmpty());
  EXPECT_FALSE(panel.storedRow()->isHidden());
  EXPECT_TRUE(panel.entryRows()->isHidden());
  EXPECT_EQ(panel.storedLabel()->text(), "A key is stored for Groq.");

  // Switching away and back never loads the key into the field.
  panel.providerButton(LLMProviderID::anthropic)->click();
  EXPECT_FALSE(panel.entryRows()->isHidden());
  panel.providerButton(LLMProviderID::groq)->click();
  EXPECT_TRUE(panel.keyField()->text().isEmpty());
  EXPECT_FALSE(panel.storedRow()->isHidden());
  for (QLabel* label : panel.findChildren<QLabel*>()) EXPECT_FALSE(label->text().contains("gsk_secret"));

  panel.replaceButton()->click();
  EXPECT_FALSE(panel.entryRows()->isHidden());
  EXPECT_FALSE(panel.cancelReplaceButton()->isHidden());
  panel.keyField()->setText("gsk_new");
  panel.saveButton()->click();
  settle();
  EXPECT_EQ(storedKey(LLMProviderID::groq), "gsk_new");
  EXPECT_FALSE(panel.storedRow()->isHidden());

  panel.removeButton()->click();

  settle();
  EXPECT_EQ(storedKey(LLMProviderID::groq), std::nullopt);
  EXPECT_EQ(panel.connectionLine()->text(), "Removed.");
  EXPECT_FALSE(flakyState.apiKeyConfigured().at(LLMProviderID::groq));
  EXPECT_TRUE(panel.storedRow()->isHidden());
}

// Saving, testing and removing a key never wait on the keyring daemon on the
// main thread: a hung daemon would freeze the whole program.
TEST_F(RephrasePanelTest, TheKeyringIsNeverCalledOnTheMainThread) {
  testing::AppStateFixture& s = state;
  RephrasePanel own(s.make(), *shortcuts, providerFactory());
  s.keys.forgetCalls();
  own.keyField()->setText("gsk_x");
  own.saveButton()->click();
  s.settleKeys();
  own.storedTestButton()->click();
  s.settleKeys();
  own.providerButton(LLMProviderID::openai)->click();
  own.providerButton(LLMProviderID::groq)->click();
  own.removeButton()->click();
  s.settleKeys();
  EXPECT_EQ(s.keys.callsOnMainThread(), 0);
}

// While the keyring hangs the panel stays usable and its keyring buttons
// wait; a keyring that does not answer is said so.
TEST_F(RephrasePanelTest, AHungKeyringNeverFreezesThePanelAndIsShown) {
  keyStore.hold();
  panel.keyField()->setText("gsk_x");
  panel.saveButton()->click();  // returns at once although the keyring holds the call
  EXPECT_TRUE(panel.keyringBusy());
  panel.removeButton()->click();  // waits for nothing: one keyring call at a time
  panel.providerButton(LLMProviderID::openai)->click();
  EXPECT_EQ(flakyState.rephraseSettings().provider, LLMProviderID::openai);
  panel.providerButton(LLMProviderID::groq)->click();
  keyStore.release();
  settle();
  EXPECT_FALSE(panel.keyringBusy());
  EXPECT_EQ(storedKey(LLMProviderID::groq), "gsk_x");
  EXPECT_TRUE(panel.keyringLine()->isHidden());

  keyStore.notAnswering = true;
  panel.storedTestButton()->click();
  settle();
  EXPECT_EQ(panel.connectionLine()->text(), "The keyring does not answer. Check that it runs, then try again.");
  flakyState.refreshAPIKeyState();
  settle();
  refresh();
  // Said by the test's line already: not a second time.
  EXPECT_TRUE(panel.keyringLine()->isHidden());
  panel.providerButton(LLMProviderID::openai)->click();  // the test's line goes
  EXPECT_FALSE(panel.keyringLine()->isHidden());
  EXPECT_EQ(panel.keyringLine()->text(), "The keyring does not answer. Check that it runs, then try again.");
}

// A keyring that stops answering is said once, where the user acted, and the
// panel goes on showing the key that is still stored.
TEST_F(RephrasePanelTest, AKeyringThatDoesNotAnswerIsToldOnceAndTheStoredKeyStaysShown) {
  panel.keyField()->setText("gsk_x");
  panel.saveButton()->click();
  settle();
  keyStore.notAnswering = true;
  flakyState.refreshAPIKeyState();  // as when the panel is shown again
  settle();
  const QString noAnswer = "The keyring does not answer. Check that it runs, then try again.";
  auto shownTimes = [&] {
    int shown = 0;
    for (QLabel* label : panel.findChildren<QLabel*>()) {
      shown += label->isVisibleTo(&panel) && label->text().contains(noAnswer);
    }
    return shown;
  };
  panel.removeButton()->click();
  settle();
  EXPECT_EQ(panel.connectionLine()->text(), "The key was not removed: " + noAnswer);
  EXPECT_EQ(shownTimes(), 1);
  EXPECT_FALSE(panel.storedRow()->isHidden()) << "the key was not removed";
  EXPECT_EQ(storedKey(LLMProviderID::groq), "gsk_x");

  panel.replaceButton()->click();
  panel.keyField()->setText("gsk_new");
  panel.saveButton()->click();
  settle();
  EXPECT_EQ(panel.connectionLine()->text(), "The key was not saved: " + noAnswer);
  EXPECT_EQ(shownTimes(), 1);
  EXPECT_EQ(storedKey(LLMProviderID::groq), "gsk_x");
  EXPECT_TRUE(flakyState.apiKeyConfigured().at(LLMProviderID::groq));
}

TEST_F(RephrasePanelTest, FailedSaveOrRemovalIsShownNotReportedAsDone) {
  keyStore.failing = true;
  panel.keyField()->setText("gsk_x");
  panel.saveButton()->click();
  settle();
  EXPECT_EQ(panel.connectionLine()->text(),
            "The key was not saved: The keyring is locked. Unlock it and try again.");
  EXPECT_EQ(panel.keyField()->text(), "gsk_x");  // kept, to try again
  EXPECT_TRUE(panel.storedRow()->isHidden());

  keyStore.failing = false;
  panel.saveButton()->click();
  settle();
  keyStore.failing = true;
  panel.removeButton()->click();
  settle();
  EXPECT_EQ(panel.connectionLine()->text(),
            "The key was not removed: The keyring is locked. Unlock it and try again.");
  EXPECT_EQ(storedKey(LLMProviderID::groq), "gsk_x");
}

TEST_F(RephrasePanelTest, ConnectionTestShowsTheCountOrTheProvidersErrorAsPlainText) {
  const struct {
    Expected<int, LLMProviderError> answer;
    std::string line;
  } cases[] = {
      {42, "Connection works \u2014 42 models available."},
      {unexpected(LLMProviderError::invalidAPIKey()), LLMProviderError::invalidAPIKey().userFacingMessage()},
      {unexpected(LLMProviderError::server(500, "<a href=\"x\">upstream</a> down")),
       LLMProviderError::server(500, "<a href=\"x\">upstream</a> down").userFacingMessage()},
  };
  for (const auto& c : cases) {
    testAnswer = c.answer;
    panel.keyField()->setText("  typed-key \n");
    panel.testButton()->click();
    EXPECT_TRUE(panel.working());
    EXPECT_EQ(panel.testButton()->text(), "\u2026");
    EXPECT_FALSE(panel.testButton()->isEnabled());
    main.runUntil([&] { return !panel.working(); });
    EXPECT_EQ(testedKey, "typed-key");
    EXPECT_EQ(panel.connectionLine()->text().toStdString(), c.line);
    EXPECT_EQ(panel.connectionLine()->textFormat(), Qt::PlainText);
    EXPECT_EQ(panel.testButton()->text(), "Test");
  }

  // With a stored key the test sends that key without showing it.
  panel.keyField()->setText("stored-one");
  panel.saveButton()->click();
  settle();
  testAnswer = 7;
  panel.storedTestButton()->click();
  main.runUntil([&] { return !panel.working(); });
  EXPECT_EQ(testedKey, "stored-one");
  EXPECT_EQ(panel.connectionLine()->text(), "Connection works \u2014 7 models available.");
}

TEST_F(RephrasePanelTest, ModelPromptAndStateLine) {
  panel.providerButton(LLMProviderID::anthropic)->click();
  QTest::keyClicks(panel.modelField(), "-x");
  EXPECT_EQ(flakyState.rephraseSettings().anthropicModel, "claude-sonnet-4-20250514-x");
  EXPECT_EQ(flakyState.rephraseSettings().groqModel, "llama-3.3-70b-versatile");
  EXPECT_EQ(flakyState.rephraseSettings().openAIModel, "gpt-4o-mini");
  panel.modelField()->selectAll();
  QTest::keyClick(panel.modelField(), Qt::Key_Backspace);
  EXPECT_EQ(flakyState.rephraseSettings().anthropicModel, "");
  EXPECT_EQ(panel.modelField()->placeholderText(), "claude-sonnet-4-20250514");
  panel.resetModelButton()->click();
  EXPECT_EQ(flakyState.rephraseSettings().anthropicModel, "claude-sonnet-4-20250514");
  EXPECT_EQ(panel.modelField()->text(), "claude-sonnet-4-20250514");

  panel.promptEditor()->setPlainText("Be brief.");
  EXPECT_EQ(flakyState.rephraseSettings().defaultPrompt, "Be brief.");

  EXPECT_TRUE(panel.stateLine()->isHidden());
  flakyState.setRephraseState(RephraseState::running());
  refresh();
  EXPECT_EQ(panel.stateLine()->text(), "Rephrasing\u2026");
  flakyState.setRephraseState(RephraseState::error("Rate limited"));
  refresh();
  EXPECT_EQ(panel.stateLine()->text(), "Rate limited");
  EXPECT_EQ(panel.stateLine()->property("tone").toString(), "strong");
}

TEST_F(RephrasePanelTest, RecorderUsesTheProfilesOwnRephraseName) {
  EXPECT_TRUE(panel.profileTag()->isHidden());
  EXPECT_EQ(panel.recorder()->name().rawValue(), *flakyState.currentProfile().rephraseHotkey);
  ASSERT_TRUE(flakyState.addProfile("Work"));
  const Profile work = flakyState.profiles().back();
  flakyState.setActiveProfile(work.id);
  refresh();
  EXPECT_EQ(panel.profileTag()->text(), "(Work)");
  EXPECT_EQ(panel.recorder()->name().rawValue(), *work.rephraseHotkey);

  // A profile without a rephrase name gets no recorder, never the legacy global name.
  Profile legacy = work;
  legacy.rephraseHotkey.reset();
  ASSERT_TRUE(state.profileStore->update(legacy));
  flakyState.reloadFromProfileStore();
  refresh();
  EXPECT_TRUE(panel.recorder()->isHidden());
  EXPECT_FALSE(panel.noShortcutLabel()->isHidden());
  EXPECT_NE(panel.recorder()->name().rawValue(), "quendrix.rephraseLast");
}

// --- profiles ---

class ProfilesPanelTest : public ::testing::Test, protected UiFixture {
 protected:
  ProfilesPanel panel{vm()};

  QStringList names() const {
    QStringList list;
    for (QWidget* row : panel.rows()) list << row->findChild<QLabel*>("profileName")->text();
    return list;
  }
  QWidget* row(const QString& name) const {
    for (QWidget* row : panel.rows()) {
      if (row->findChild<QLabel*>("profileName")->text() == name) return row;
    }
    return nullptr;
  }
  void refresh() {
    testing::processEvents();
    panel.refresh();
  }
};

TEST_F(ProfilesPanelTest, RowsMarkTheActiveProfileAndOfferUseAndDelete) {
  ASSERT_EQ(panel.rows().size(), 1);
  QWidget* only = panel.rows()[0];
  EXPECT_EQ(only->findChild<QLabel*>("profileName")->font().weight(), QFont::DemiBold);
  EXPECT_NE(only->findChild<QLabel*>("profileActiveTag"), nullptr);
  EXPECT_EQ(only->findChild<QPushButton*>("profileUse"), nullptr);
  EXPECT_EQ(only->findChild<QPushButton*>("profileDelete"), nullptr);

  panel.nameField()->setText("  ");
  EXPECT_FALSE(panel.addButton()->isEnabled());
  panel.nameField()->setText(" Work ");
  panel.addButton()->click();
  refresh();
  EXPECT_EQ(names(), (QStringList{"Default", "Work"}));
  EXPECT_TRUE(panel.nameField()->text().isEmpty());
  EXPECT_EQ(vm().currentProfile().name, "Default");
  ASSERT_NE(row("Work")->findChild<QPushButton*>("profileUse"), nullptr);
  EXPECT_NE(row("Work")->findChild<QPushButton*>("profileDelete"), nullptr);
  EXPECT_EQ(row("Default")->findChild<QPushButton*>("profileDelete"), nullptr);

  row("Work")->findChild<QPushButton*>("profileUse")->click();
  refresh();
  EXPECT_EQ(vm().currentProfile().name, "Work");
  EXPECT_NE(row("Work")->findChild<QLabel*>("profileActiveTag"), nullptr);
  EXPECT_NE(row("Default")->findChild<QPushButton*>("profileUse"), nullptr);

  // Deleting the active profile makes the first one active.
  row("Work")->findChild<QPushButton*>("profileDelete")->click();
  refresh();
  EXPECT_EQ(names(), QStringList{"Default"});
  EXPECT_EQ(vm().currentProfile().name, "Default");
}

TEST_F(ProfilesPanelTest, TheOnlyProfileCannotBeDeletedWhateverItsName) {
  ASSERT_TRUE(vm().renameProfile(vm().activeProfileID(), "Solo"));
  refresh();
  ASSERT_EQ(panel.rows().size(), 1);
  EXPECT_EQ(panel.rows()[0]->findChild<QPushButton*>("profileDelete"), nullptr);
}

TEST_F(ProfilesPanelTest, StoreErrorsAreShownInWords) {
  ASSERT_TRUE(vm().addProfile("Work"));
  refresh();
  const struct {
    const char* typed;
    const char* error;
  } cases[] = {{"work", "\u201Cwork\u201D is already a profile name."},
               {" default ", "\u201Cdefault\u201D is already a profile name."}};
  for (const auto& c : cases) {
    panel.nameField()->setText(c.typed);
    panel.addButton()->click();
    EXPECT_EQ(panel.errorLabel()->text(), QString::fromUtf8(c.error));
    EXPECT_FALSE(panel.errorLabel()->isHidden());
    EXPECT_EQ(panel.nameField()->text(), c.typed);
  }

  // A save that fails is shown, and nothing is added.
  std::filesystem::remove(state.profilesFile());
  std::filesystem::create_directories(state.profilesFile() / "blocked");
  panel.nameField()->setText("Travel");
  panel.addButton()->click();
  EXPECT_FALSE(panel.errorLabel()->text().isEmpty());
  EXPECT_NE(panel.errorLabel()->text(), "\u201Cdefault\u201D is already a profile name.");
  refresh();
  EXPECT_EQ(names(), (QStringList{"Default", "Work"}));
  std::filesystem::remove_all(state.profilesFile());
}

// --- advanced ---

class AdvancedPanelTest : public ::testing::Test, protected UiFixture {
 protected:
  AdvancedPanelTest() : panel(vm(), context().dialogs) {}

  // Writes a settings file with these profile names.
  QString writeExport(const std::vector<std::string>& names, const std::string& provider = "openai",
                      const std::string& anthropicModel = "", HotkeyMode mode = HotkeyMode::toggle) {
    SettingsBundle bundle;
    for (const auto& name : names) {
      Profile profile = ProfileStore::makeDefaultProfile();
      profile.id = Uuid::generate();
      profile.name = name;
      bundle.profiles.push_back(profile);
    }
    bundle.llm = {provider, "Imported prompt", "gpt-4.1", "llama-x", anthropicModel};
    bundle.hotkeys.mode = mode;
    const auto path = state.dir / "import.json";
    std::ofstream(path) << SettingsExporter::encode(bundle).value();
    return QString::fromStdString(path.string());
  }

  AdvancedPanel panel;
};

TEST_F(AdvancedPanelTest, ExportWritesTheSettingsOrShowsWhyNot) {
  exportFile.clear();
  panel.exportButton()->click();
  EXPECT_TRUE(panel.resultLine()->isHidden());

  ASSERT_TRUE(vm().addDictionaryEntry("next js", "Next.js"));
  const auto path = state.dir / "out.json";
  exportFile = QString::fromStdString(path.string());
  panel.exportButton()->click();
  EXPECT_EQ(panel.resultLine()->text(), "Exported.");
  const auto json = nlohmann::json::parse(readWholeFile(path).value());
  EXPECT_EQ(json["dictionary"], nlohmann::json::array());
  EXPECT_EQ(json["profiles"][0]["dictionary"].size(), 1u);
  EXPECT_FALSE(readWholeFile(path).value().find("apiKey") != std::string::npos);

  exportFile = QString::fromStdString((state.dir / "missing-folder" / "out.json").string());
  panel.exportButton()->click();
  EXPECT_TRUE(panel.resultLine()->text().startsWith("Export failed: ")) << panel.resultLine()->text().toStdString();
}

TEST_F(AdvancedPanelTest, ImportAsksFirstListingWhatChangesThenApplies) {
  importFile = writeExport({"Work", "Default", "Travel"});
  panel.importButton()->click();
  testing::processEvents();
  ASSERT_EQ(confirmations.size(), 1u);
  const QStringList lines = confirmations[0].split('\n');
  EXPECT_EQ(lines[0], "Import these settings?");
  EXPECT_EQ(lines[1], "3 profile(s) will be merged.");
  EXPECT_EQ(lines[2], "Name conflicts will be renamed: Default \u2192 Default (imported)");
  EXPECT_EQ(lines[3], "0 new dictionary entries, 0 duplicate(s) skipped.");
  EXPECT_TRUE(lines.contains("Rephrase provider: Groq \u2192 OpenAI"));
  EXPECT_TRUE(lines.contains("OpenAI model: gpt-4o-mini \u2192 gpt-4.1"));
  EXPECT_TRUE(lines.contains("Groq model: llama-3.3-70b-versatile \u2192 llama-x"));
  EXPECT_FALSE(confirmations[0].contains("Anthropic model"));  // an empty one keeps the current model
  EXPECT_TRUE(lines.contains("The default rephrase prompt will be replaced."));
  EXPECT_TRUE(lines.contains("Hotkey mode: Hold to talk \u2192 Toggle on tap"));
  EXPECT_EQ(lines.last(), "API keys are NOT included in the export. Re-enter them after import.");

  EXPECT_EQ(panel.resultLine()->text(), "Imported 3 profiles, 0 new dictionary entries.");
  EXPECT_EQ(vm().profiles().size(), 4u);
  EXPECT_EQ(vm().profiles()[2].name, "Default (imported)");
  EXPECT_EQ(vm().rephraseSettings().provider, LLMProviderID::openai);
  EXPECT_EQ(vm().rephraseSettings().anthropicModel, "claude-sonnet-4-20250514");
  EXPECT_EQ(vm().rephraseSettings().defaultPrompt, "Imported prompt");
  EXPECT_EQ(vm().hotkeySettings().mode, HotkeyMode::toggle);
  // Saved: a restart sees the imported profiles.
  state.make();
  EXPECT_EQ(state.viewModel->profiles().size(), 4u);
}

TEST_F(AdvancedPanelTest, CancelAndBadFilesChangeNothing) {
  confirmAnswer = false;
  importFile = writeExport({"Work"}, "mistral");
  panel.importButton()->click();
  testing::processEvents();
  EXPECT_EQ(confirmations.size(), 1u);
  EXPECT_FALSE(confirmations[0].contains("Rephrase provider"));  // an unknown provider keeps the current one
  EXPECT_EQ(vm().profiles().size(), 1u);
  EXPECT_EQ(vm().hotkeySettings().mode, HotkeyMode::holdToTalk);
  EXPECT_TRUE(panel.resultLine()->isHidden());

  const struct {
    std::string content;
    std::string message;
  } cases[] = {
      {"", "That file looks empty."},
      {R"({"schemaVersion": 9})", "This export is from a newer Quendrix (schema v9; this build supports v1). Upgrade to import it."},
  };
  for (const auto& c : cases) {
    std::ofstream(state.dir / "bad.json") << c.content;
    importFile = QString::fromStdString((state.dir / "bad.json").string());
    panel.importButton()->click();
    testing::processEvents();
    EXPECT_EQ(panel.resultLine()->text().toStdString(), c.message);
  }
  importFile = QString::fromStdString((state.dir / "absent.json").string());
  panel.importButton()->click();
  EXPECT_TRUE(panel.resultLine()->text().startsWith("Import failed: "));
  EXPECT_EQ(confirmations.size(), 1u);
  EXPECT_EQ(vm().profiles().size(), 1u);
}

TEST_F(AdvancedPanelTest, AnImportThatCannotBeSavedIsNotReportedAsDone) {
  importFile = writeExport({"Work"});
  std::filesystem::remove(state.profilesFile());
  std::filesystem::create_directories(state.profilesFile() / "blocked");
  panel.importButton()->click();
  testing::processEvents();
  EXPECT_TRUE(panel.resultLine()->text().startsWith("Import failed: the profiles could not be saved: "))
      << panel.resultLine()->text().toStdString();
  EXPECT_EQ(vm().profiles().size(), 1u);
  EXPECT_EQ(vm().rephraseSettings().provider, LLMProviderID::groq);
  std::filesystem::remove_all(state.profilesFile());
}

TEST(ImportedRephraseSettings, KeepsWhatTheFileDoesNotSay) {
  RephraseSettings current;
  current.provider = LLMProviderID::anthropic;
  current.anthropicModel = "mine";
  const struct {
    SettingsLLMBundle llm;
    LLMProviderID provider;
    const char* anthropic;
  } cases[] = {
      {{"groq", "p", "o", "g", ""}, LLMProviderID::groq, "mine"},
      {{"GROQ", "p", "o", "g", "theirs"}, LLMProviderID::anthropic, "theirs"},
      {{"", "p", "o", "g", ""}, LLMProviderID::anthropic, "mine"},
  };
  for (const auto& c : cases) {
    const RephraseSettings next = importedRephraseSettings(c.llm, current);
    EXPECT_EQ(next.provider, c.provider) << c.llm.provider;
    EXPECT_EQ(next.anthropicModel, c.anthropic);
    EXPECT_EQ(next.defaultPrompt, "p");
    EXPECT_EQ(next.openAIModel, "o");
    EXPECT_EQ(next.groqModel, "g");
  }
}

}  // namespace
}  // namespace quendrix::ui
