// The popover's sections over a real application state: each control changes
// the state it names, and each shows the state it reads.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QPushButton>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "App/Bridge/HotkeyShortcutsBridge.h"
#include "App/Diagnostics/QuendrixDebugLog.h"
#include "App/State/DictationCoordinator.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "App/State/ModelDownloads.h"
#include "State/ScriptedTranscriptionEngine.h"
#include "UI/DictionarySection.h"
#include "UI/ModelSection.h"
#include "UI/PermissionsSection.h"
#include "UI/PushToTalkSection.h"
#include "UI/StatusSections.h"
#include "FileSizeLimit.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "UiTestSupport.h"

namespace quendrix::ui {
namespace {

using testing::UiFixture;

// Every text a widget shows, one label a line.
QString shownText(const QWidget& widget) {
  QStringList texts;
  for (const QLabel* label : widget.findChildren<QLabel*>()) {
    if (!label->isHidden()) texts << label->text();
  }
  return texts.join("\n");
}

class SectionsTest : public ::testing::Test, protected UiFixture {};

TEST_F(SectionsTest, HeaderOffersTheProfilePickerOnlyForSeveralProfiles) {
  HeaderSection header(vm());
  EXPECT_TRUE(header.profileRow()->isHidden());
  ASSERT_TRUE(vm().addProfile("Work"));
  header.refresh();
  EXPECT_FALSE(header.profileRow()->isHidden());
  ASSERT_EQ(header.profilePicker()->count(), 2);
  EXPECT_EQ(header.profilePicker()->itemText(0), "Default");
  EXPECT_EQ(header.profilePicker()->itemText(1), "Work");
  EXPECT_EQ(header.profilePicker()->currentIndex(), 0);

  testing::choose(header.profilePicker(), 1);
  EXPECT_EQ(vm().currentProfile().name, "Work");
  header.refresh();
  EXPECT_EQ(header.profilePicker()->currentIndex(), 1);
}

TEST_F(SectionsTest, StatusShowsTheStateAndAtMostThreeLinesOfTheTranscript) {
  StatusSection status(vm());
  const struct {
    DictationState state;
    const char* label;
  } cases[] = {{DictationState::idle(), "Idle"},
               {DictationState::recording(), "Recording\u2026"},
               {DictationState::transcribing(), "Transcribing\u2026"},
               {DictationState::error("Microphone unavailable"), "Error: Microphone unavailable"}};
  for (const auto& c : cases) {
    vm().setDictationState(c.state);
    status.refresh();
    EXPECT_EQ(status.stateLabel()->text(), QString::fromUtf8(c.label));
  }

  EXPECT_TRUE(status.transcriptLabel()->isHidden());
  vm().setLastTranscript("<b>bold</b> stays as typed");
  status.refresh();
  EXPECT_FALSE(status.transcriptLabel()->isHidden());
  EXPECT_EQ(status.transcriptLabel()->textFormat(), Qt::PlainText);
  EXPECT_EQ(status.transcriptLabel()->text(), "<b>bold</b> stays as typed");

  std::string longText;
  for (int i = 0; i < 60; ++i) longText += "word" + std::to_string(i) + " ";
  vm().setLastTranscript(longText);
  status.refresh();
  const QString shown = status.transcriptLabel()->text();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_LT(shown.size(), static_cast<qsizetype>(longText.size()));
  const QFontMetrics metrics(status.transcriptLabel()->font());
  EXPECT_LE(metrics.boundingRect(QRect(0, 0, 352, 10000), Qt::TextWordWrap, shown).height(),
            3 * metrics.lineSpacing());
}

// A dictation that failed after it was transcribed typed nothing: its
// transcript is offered for copying, in full.
TEST_F(SectionsTest, StatusOffersTheUntypedTranscriptForCopying) {
  StatusSection status(vm());
  std::string longText;
  for (int i = 0; i < 60; ++i) longText += "word" + std::to_string(i) + " ";
  struct Case {
    const char* name;
    DictationState state;
    std::string transcript;
    std::string typed;
    bool offered;
  };
  const Case cases[] = {
      {"typed", DictationState::idle(), longText, longText, false},
      {"failed before any transcript", DictationState::error("No speech detected."), "", "", false},
      {"failed with the last typed transcript", DictationState::error("No speech detected."), longText, longText,
       false},
      // The same words dictated twice, the second time into a field that had
      // gone: the message sends the user to the button.
      {"a message naming the button, the transcript as typed before", DictationState::error(dictationText::focusMoved),
       "Thank you.", "Thank you.", true},
      // A live dictation whose final could not be typed: the start is in the
      // field and is the last typed text; the message sends the user to the
      // button for the whole text.
      {"only the start typed, the message naming the button",
       DictationState::error(std::string(dictationText::focusMoved) + " Only the start of the text was typed, "
                             "\"hello\"" + dictationText::partialOnlyCopyWhole),
       "hello hello", "hello hello", true},
      {"failed with a transcript not typed", DictationState::error("Nothing was typed."), longText, "earlier", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vm().setDictationState(c.state);
    vm().setLastTranscript(c.transcript);
    vm().setLastEmittedText(c.typed);
    status.refresh();
    EXPECT_EQ(!status.copyTranscriptButton()->isHidden(), c.offered);
  }
  QGuiApplication::clipboard()->clear();
  status.copyTranscriptButton()->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), longText);
}

TEST_F(SectionsTest, DiagnosticsSwitchStoresTheFlagAndChangesTheHelpLine) {
  DiagnosticsSection section(vm());
  EXPECT_FALSE(section.toggle()->isChecked());
  EXPECT_EQ(section.help()->text(), "Disabled \u2014 no log file is written for dictation events");

  section.toggle()->click();
  EXPECT_TRUE(vm().dictationDiagnosticsEnabled());
  EXPECT_TRUE(QuendrixDebugLog::isEnabled());
  section.refresh();
  EXPECT_TRUE(section.toggle()->isChecked());
  EXPECT_EQ(section.help()->text(),
            "Logs transcription + injection trail to ~/data/Quendrix/quendrix-debug.log");
  EXPECT_TRUE(state.userDefaults->boolValue("quendrix.dictationDiagnosticsEnabled"));

  section.toggle()->click();
  EXPECT_FALSE(vm().dictationDiagnosticsEnabled());
  EXPECT_FALSE(state.userDefaults->boolValue("quendrix.dictationDiagnosticsEnabled"));
}

// On a full disk the switch shows what the file still holds, and why.
TEST_F(SectionsTest, ADiagnosticsSwitchThatCannotBeStoredShowsTheStoredValueAndTheError) {
  DiagnosticsSection section(vm());
  StatusSection status(vm());
  section.toggle()->click();
  ASSERT_TRUE(state.userDefaults->boolValue("quendrix.dictationDiagnosticsEnabled"));
  {
    testing::FileSizeLimit full(1);
    section.toggle()->click();
  }
  section.refresh();
  status.refresh();
  EXPECT_TRUE(UserDefaults(state.defaultsFile()).boolValue("quendrix.dictationDiagnosticsEnabled"));
  EXPECT_TRUE(vm().dictationDiagnosticsEnabled());
  EXPECT_TRUE(section.toggle()->isChecked());
  EXPECT_TRUE(QuendrixDebugLog::isEnabled());
  // Said beside the switch that could not be stored, not at the top.
  EXPECT_TRUE(shownText(section).contains("File too large")) << shownText(section).toStdString();
  EXPECT_FALSE(shownText(status).contains("File too large")) << shownText(status).toStdString();

  section.toggle()->click();  // room again: the change is stored and the error goes
  section.refresh();
  status.refresh();
  EXPECT_FALSE(section.toggle()->isChecked());
  EXPECT_FALSE(UserDefaults(state.defaultsFile()).boolValue("quendrix.dictationDiagnosticsEnabled"));
  EXPECT_FALSE(shownText(section).contains("File too large"));
}

// A profiles or preferences file that cannot be read is named in the popover
// with the place it is kept, instead of a silent fresh start.
TEST_F(SectionsTest, UnreadableSettingsFilesAreNamedWithWhereTheyAreKept) {
  testing::AppStateFixture broken{main};
  std::ofstream(broken.profilesFile()) << "{ not the profiles file";
  std::ofstream(broken.defaultsFile()) << "[1, 2";
  AppViewModel& model = broken.make();
  StatusSection status(model);
  status.refresh();
  const QString shown = shownText(status);
  EXPECT_TRUE(shown.contains(QString::fromStdString(broken.profilesFile().string()))) << shown.toStdString();
  EXPECT_TRUE(shown.contains(QString::fromStdString(broken.defaultsFile().string()))) << shown.toStdString();

  // The first change moves the unreadable file aside; the line then says where.
  ASSERT_TRUE(model.addProfile("Work"));
  ASSERT_TRUE(broken.profileStore->movedAsideFile());
  status.refresh();
  EXPECT_TRUE(shownText(status).contains(QString::fromStdString(broken.profileStore->movedAsideFile()->string())))
      << shownText(status).toStdString();
}

// --- model section ---

class ModelSectionTest : public SectionsTest {
 protected:
  void SetUp() override { std::filesystem::remove_all(*TranscriptionPaths::modelsDirectory()); }
  void TearDown() override { std::filesystem::remove_all(*TranscriptionPaths::modelsDirectory()); }
  static void putModelFile(WhisperModel model, std::size_t bytes) {
    std::filesystem::create_directories(*TranscriptionPaths::directory(model));
    std::ofstream(*TranscriptionPaths::directory(model) / "model.bin") << std::string(bytes, 'x');
  }
};

TEST_F(ModelSectionTest, ListsTheCatalogueForTheLanguage) {
  ModelSection english(vm(), "en");
  EXPECT_EQ(english.models(), ModelCatalog::defaultCatalog().availableModels("en"));
  ModelSection german(vm(), "de");
  EXPECT_EQ(german.models(), ModelCatalog::defaultCatalog().availableModels("de"));
  for (WhisperModel model : german.models()) EXPECT_FALSE(isEnglishOnly(model));
  EXPECT_EQ(english.models().size(), german.models().size() + 2);
  EXPECT_TRUE(isEnglishOnly(english.models()[0]));
}

TEST_F(ModelSectionTest, BadgesShowTheSizeOnDiskOrTheRealDownloadSize) {
  putModelFile(WhisperModel::base, 2'345'678);
  std::filesystem::create_directories(*TranscriptionPaths::directory(WhisperModel::small));  // empty: not downloaded
  ModelSection section(vm(), "en");
  // Before the first look at the disk every row is still checking.
  for (WhisperModel model : section.models()) EXPECT_EQ(section.badgeText(model), "");

  section.refreshModelStatuses();
  const struct {
    WhisperModel model;
    const char* badge;
  } cases[] = {
      {WhisperModel::base, "2.3 MB"},            // on disk
      {WhisperModel::small, "488 MB"},           // an empty folder is not a download
      {WhisperModel::tiny, "78 MB"},             // the pinned file, not the catalogue's estimate of 39 MB
      {WhisperModel::largeV3Turbo, "874 MB"},
      {WhisperModel::largeV3Pruned626MB, "574 MB"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(section.badgeText(c.model), c.badge) << rawValue(c.model);
  }
  EXPECT_TRUE(std::holds_alternative<ModelDownloadStatus::Downloaded>(section.modelStatuses().at(WhisperModel::base).value));
  EXPECT_TRUE(section.row(WhisperModel::base)->accessibleName().startsWith("Base, downloaded"));
}

TEST_F(ModelSectionTest, PressingARowSelectsThatModelOnly) {
  ModelSection section(vm(), "en");
  section.refreshModelStatuses();
  section.row(WhisperModel::small)->click();
  EXPECT_EQ(vm().selectedModel(), WhisperModel::small);
  section.refresh();
  for (WhisperModel model : section.models()) {
    EXPECT_EQ(section.row(model)->isChecked(), model == WhisperModel::small) << rawValue(model);
  }
  EXPECT_FALSE(std::filesystem::exists(*TranscriptionPaths::directory(WhisperModel::small)));  // no download here
  section.row(WhisperModel::small)->click();
  EXPECT_TRUE(section.row(WhisperModel::small)->isChecked());
}

TEST_F(ModelSectionTest, ShowsTheDownloadInBytesAndPercentThenTheDownloadedModel) {
  ModelSection section(vm(), "en");
  section.refreshModelStatuses();
  EXPECT_TRUE(section.downloadLine()->isHidden());
  vm().setModelDownload(ModelDownloadProgressState{WhisperModel::small, 183'000'000, 487'601'967});
  section.refresh();
  EXPECT_FALSE(section.downloadLine()->isHidden());
  EXPECT_EQ(section.downloadLine()->text(), "Downloading Small \u2014 183.0 MB of 487.6 MB (37%)");
  EXPECT_EQ(section.badgeText(WhisperModel::small), "37%");

  vm().setModelDownload(ModelDownloadProgressState{WhisperModel::small, 5'000'000, 0});
  section.refresh();
  EXPECT_EQ(section.downloadLine()->text(), "Downloading Small \u2014 5.0 MB");

  putModelFile(WhisperModel::small, 1'500'000);
  vm().setModelDownload(std::nullopt);
  section.refresh();
  EXPECT_TRUE(section.downloadLine()->isHidden());
  EXPECT_EQ(section.badgeText(WhisperModel::small), "1.5 MB");
}

// The download under way has a Cancel beside its line; a failed one is told
// in one sentence, with nothing technical in it.
TEST_F(ModelSectionTest, CancelBesideTheDownloadStopsItAndAFailureIsOneSentence) {
  testing::ScriptedTranscriptionEngine engine(main);
  engine.missing = {WhisperModel::small};
  ModelDownloads downloads(main, vm(), engine);
  ModelSection section(vm(), "en");
  section.show();
  section.refreshModelStatuses();
  EXPECT_FALSE(section.cancelDownloadButton()->isVisible());

  downloads.download(WhisperModel::small);
  engine.reportDownload(0, 18'000'000, 100'000'000);
  main.runUntilIdle();
  section.refresh();
  EXPECT_TRUE(section.cancelDownloadButton()->isVisible());
  EXPECT_EQ(section.cancelDownloadButton()->text(), "Cancel");
  EXPECT_EQ(section.cancelDownloadButton()->accessibleName(), "Cancel the download of Small");

  QTest::mouseClick(section.cancelDownloadButton(), Qt::LeftButton);
  EXPECT_TRUE(engine.downloads[0].stop.stop_requested());
  EXPECT_FALSE(vm().modelDownload());
  EXPECT_FALSE(section.cancelDownloadButton()->isVisible());
  EXPECT_FALSE(section.downloadLine()->isVisible());
  EXPECT_EQ(section.badgeText(WhisperModel::small), "488 MB");  // still to download

  const QString sentence = "Small could not be downloaded: the file arrived damaged. Try again.";
  downloads.download(WhisperModel::small);
  engine.finishDownload(1, unexpected(TranscriptionError::modelDownloadFailed(sentence.toStdString())));
  main.runUntilIdle();
  section.refresh();
  EXPECT_TRUE(section.downloadLine()->isVisible());
  EXPECT_EQ(section.downloadLine()->text(), sentence);
  EXPECT_FALSE(section.cancelDownloadButton()->isVisible());
}

// --- push-to-talk ---

TEST_F(SectionsTest, PushToTalkPickersChangeWhatTheyNameAndTheHelpLines) {
  PushToTalkSection section(vm(), *shortcuts, nullptr);
  EXPECT_EQ(section.streamingHelpLabel()->text(),
            "Partial words appear within ~300 ms; replaced with the final on release.");

  const struct {
    StreamingMode mode;
    const char* help;
  } streaming[] = {
      {StreamingMode::finalOnly, "Decoder warms during recording but only the final transcript is typed."},
      {StreamingMode::off, "Words appear once at end-of-utterance. No live updates."},
      {StreamingMode::liveReplace, "Partial words appear within ~300 ms; replaced with the final on release."},
  };
  for (const auto& c : streaming) {
    testing::choose(section.streamingPicker(), section.streamingPicker()->findData(static_cast<int>(c.mode)));
    EXPECT_EQ(vm().currentProfile().streamingMode, c.mode);
    section.refresh();
    EXPECT_EQ(section.streamingHelpLabel()->text(), QString::fromUtf8(c.help));
  }

  testing::choose(section.recordStartPicker(), 1);
  EXPECT_EQ(vm().currentProfile().recordStartBehavior, RecordStartBehavior::replaceFieldContents);
  section.refresh();
  EXPECT_EQ(section.recordStartHelpLabel()->text(),
            "Field is cleared (Ctrl+A + \u232B) immediately before each transcription is typed.");

  // The mode is the application's, in memory only.
  const auto profilesBefore = readWholeFile(state.profilesFile());
  testing::choose(section.modePicker(), 1);
  EXPECT_EQ(vm().hotkeySettings().mode, HotkeyMode::toggle);
  EXPECT_EQ(readWholeFile(state.profilesFile()).value(), profilesBefore.value());

  // The profile's choices survive a restart.
  state.make();
  EXPECT_EQ(state.viewModel->currentProfile().recordStartBehavior, RecordStartBehavior::replaceFieldContents);
  shortcuts.emplace(*state.userDefaults, grabber);
}

TEST_F(SectionsTest, PushToTalkTagsFollowTheProfilesAndTheRecorderTheActiveProfile) {
  ProfileHotkeyRegistry registry;
  struct NoCoordinator final : HotkeyCoordinating {
    void hotkeyPressed(HotkeyName) override {}
    void hotkeyReleased(HotkeyName) override {}
  } coordinator;
  HotkeyShortcutsBridge bridge(coordinator, [] {}, registry, *shortcuts);
  PushToTalkSection section(vm(), *shortcuts, &bridge);
  for (QLabel* tag : section.profileTags()) EXPECT_TRUE(tag->isHidden());
  EXPECT_EQ(section.recorder()->name().rawValue(), vm().currentProfile().hotkey);

  ASSERT_TRUE(vm().addProfile("Work"));
  const Profile work = vm().profiles().back();
  section.refresh();
  ASSERT_EQ(section.profileTags().size(), 3u);  // Shortcut, Streaming, On record start; not Mode
  for (QLabel* tag : section.profileTags()) {
    EXPECT_FALSE(tag->isHidden());
    EXPECT_EQ(tag->text(), "(Default)");
  }
  vm().setStreamingMode(StreamingMode::off, work.id);
  vm().setActiveProfile(work.id);
  section.refresh();
  EXPECT_EQ(section.recorder()->name().rawValue(), work.hotkey);
  EXPECT_EQ(section.profileTags()[0]->text(), "(Work)");
  EXPECT_EQ(section.streamingPicker()->currentData().toInt(), static_cast<int>(StreamingMode::off));
  EXPECT_EQ(section.streamingHelpLabel()->text(), "Words appear once at end-of-utterance. No live updates.");
}

TEST_F(SectionsTest, RecorderStoresTheFirstChordUnderItsNameAndShowsARefusal) {
  PushToTalkSection section(vm(), *shortcuts, nullptr);
  ShortcutRecorder* recorder = section.recorder();
  const ShortcutName legacy("quendrix.pushToTalk");
  EXPECT_EQ(recorder->name(), legacy);

  recorder->edit()->setFocus();
  QTest::keyClick(recorder->edit(), Qt::Key_Space, Qt::ControlModifier | Qt::AltModifier);
  ASSERT_TRUE(shortcuts->shortcut(legacy).has_value());
  EXPECT_EQ(shortcuts->shortcut(legacy)->text(), "Ctrl+Alt+Space");
  EXPECT_EQ(recorder->edit()->keySequence().count(), 1);

  // A combination another application holds is refused and not stored.
  shortcuts->addKeyDownHandler(legacy, [] {});
  grabber.holdElsewhere(*KeyCombination::parse("Ctrl+Alt+K"));
  recorder->edit()->setFocus();
  QTest::keyClick(recorder->edit(), Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
  EXPECT_EQ(shortcuts->shortcut(legacy)->text(), "Ctrl+Alt+Space");
  EXPECT_FALSE(recorder->errorLabel()->isHidden());
  EXPECT_TRUE(recorder->errorLabel()->text().startsWith("Another application already uses"));

  recorder->clearButton()->click();
  EXPECT_FALSE(shortcuts->shortcut(legacy).has_value());
  EXPECT_TRUE(recorder->edit()->keySequence().isEmpty());
}

TEST(KeyCombinationFromSequence, TakesTheFirstChordInTheFacilitysNames) {
  testing::uiApplication();
  const struct {
    QKeySequence sequence;
    const char* expected;  // nullptr: none
  } cases[] = {
      {QKeySequence(Qt::CTRL | Qt::ALT | Qt::Key_Space), "Ctrl+Alt+Space"},
      {QKeySequence(Qt::META | Qt::Key_K), "Super+K"},
      {QKeySequence(Qt::Key_F5), "F5"},
      {QKeySequence(Qt::ALT | Qt::Key_Escape), "Alt+Escape"},
      {QKeySequence(Qt::CTRL | Qt::Key_Delete), "Ctrl+Delete"},
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_PageUp), "Ctrl+Shift+PageUp"},
      {QKeySequence(QKeyCombination(Qt::CTRL, Qt::Key_A), QKeyCombination(Qt::Key_B)), "Ctrl+A"},
      {QKeySequence(Qt::CTRL | Qt::Key_Control), nullptr},
      {QKeySequence(), nullptr},
  };
  for (const auto& c : cases) {
    const auto combination = keyCombinationFromSequence(c.sequence);
    if (!c.expected) {
      EXPECT_FALSE(combination.has_value()) << c.sequence.toString().toStdString();
    } else {
      ASSERT_TRUE(combination.has_value()) << c.expected;
      EXPECT_EQ(combination->text(), c.expected);
      const auto again = keyCombinationFromSequence(keySequenceFromCombination(*combination));
      ASSERT_TRUE(again.has_value()) << c.expected;
      EXPECT_EQ(again->text(), c.expected);
    }
  }
}

// --- dictionary ---

TEST_F(SectionsTest, DictionaryAddsTrimmedPatternsAndShowsDuplicates) {
  DictionarySection section(vm());
  EXPECT_FALSE(section.hint()->isHidden());
  EXPECT_EQ(section.countLabel()->text(), "0");
  EXPECT_TRUE(section.profileTag()->isHidden());

  section.patternField()->setText("   ");
  EXPECT_FALSE(section.addButton()->isEnabled());

  section.patternField()->setText("  next js  ");
  section.replacementField()->setText(" Next.js");
  ASSERT_TRUE(section.addButton()->isEnabled());
  section.addButton()->click();
  ASSERT_EQ(vm().dictionaryEntries().size(), 1u);
  EXPECT_EQ(vm().dictionaryEntries()[0].pattern, "next js");
  EXPECT_EQ(vm().dictionaryEntries()[0].replacement, " Next.js");
  EXPECT_TRUE(section.patternField()->text().isEmpty());
  EXPECT_TRUE(section.replacementField()->text().isEmpty());
  section.refresh();
  EXPECT_TRUE(section.hint()->isHidden());
  EXPECT_EQ(section.countLabel()->text(), "1");

  section.patternField()->setText("Next JS");
  section.replacementField()->setText("x");
  section.addButton()->click();
  EXPECT_FALSE(section.errorLabel()->isHidden());
  EXPECT_EQ(section.errorLabel()->text(), "\u201CNext JS\u201D is already in this profile's dictionary.");
  EXPECT_EQ(section.patternField()->text(), "Next JS");
  EXPECT_EQ(section.replacementField()->text(), "x");

  // Removing leaves the error line as it is.
  ASSERT_EQ(section.removeButtons().size(), 1);
  section.removeButtons()[0]->click();
  testing::processEvents();
  EXPECT_TRUE(vm().dictionaryEntries().empty());
  section.refresh();
  EXPECT_EQ(section.countLabel()->text(), "0");
  EXPECT_FALSE(section.errorLabel()->isHidden());
}

TEST_F(SectionsTest, DictionaryListStopsGrowingAt120AndNamesTheProfile) {
  DictionarySection section(vm());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(vm().addDictionaryEntry("p" + std::to_string(i), "<i>r</i>"));
  ASSERT_TRUE(vm().addProfile("Work"));
  section.refresh();
  EXPECT_EQ(section.countLabel()->text(), "20");
  EXPECT_EQ(section.list()->height(), 120);
  EXPECT_EQ(section.removeButtons().size(), 20);
  EXPECT_FALSE(section.profileTag()->isHidden());
  EXPECT_EQ(section.profileTag()->text(), "(Default)");
  for (QLabel* label : section.list()->findChildren<QLabel*>("dictionaryEntryReplacement")) {
    EXPECT_EQ(label->textFormat(), Qt::PlainText);
  }
}

// --- permissions and footer ---

// A Wayland session without a shortcuts portal: the section says what to
// bind, and adds GNOME's shortcut only after the user agreed.
TEST_F(SectionsTest, CommandBindingIsShownAndAddedOnlyWithConsent) {
  PermissionsSection section(state.permissions);
  EXPECT_TRUE(section.commandHint()->isHidden());
  EXPECT_TRUE(section.addShortcutButton()->isHidden());
  section.setSessionRoutes("Wayland session: shortcuts through commands bound in the desktop's settings");
  EXPECT_FALSE(section.sessionRoutes()->isHidden());

  int added = 0;
  bool agree = false;
  section.setCommandBinding(
      "Bind a key to \"quendrix --toggle\"",
      [&] {
        ++added;
        return QString("Ctrl+Alt+Space now runs \"quendrix --toggle\".");
      },
      [&](QWidget*) { return agree; });
  EXPECT_FALSE(section.commandHint()->isHidden());
  EXPECT_TRUE(section.commandHint()->text().contains("quendrix --toggle"));
  ASSERT_FALSE(section.addShortcutButton()->isHidden());
  section.addShortcutButton()->click();
  EXPECT_EQ(added, 0);
  EXPECT_TRUE(section.addShortcutNote()->isHidden());
  agree = true;
  section.addShortcutButton()->click();
  EXPECT_EQ(added, 1);
  EXPECT_FALSE(section.addShortcutNote()->isHidden());

  // A desktop whose shortcuts cannot be set from here: the hint alone.
  section.setCommandBinding("Bind a key", {});
  EXPECT_TRUE(section.addShortcutButton()->isHidden());
}

TEST_F(SectionsTest, PermissionRowsFollowTheCentre) {
  PermissionsSection section(state.permissions);
  const struct {
    PermissionStatus microphone;
    AccessibilityProbe accessibility;
    const char* micWord;
    const char* accWord;
    bool micButtons;
    bool accButtons;
    bool keysOnly;
  } cases[] = {
      {PermissionStatus::granted, {true, true}, "granted", "granted", false, false, false},
      {PermissionStatus::denied, {false, false}, "no microphone", "denied", true, true, false},
      {PermissionStatus::denied, {true, false}, "no microphone", "denied", true, true, true},
  };
  EXPECT_EQ(section.microphoneRow().status->text(), "not requested");
  EXPECT_FALSE(section.microphoneRow().grant->isHidden());
  for (const auto& c : cases) {
    state.probes->set(c.microphone, c.accessibility);
    state.permissions.refresh();
    ASSERT_TRUE(main.runUntil([&] { return state.permissions.microphone() == c.microphone; }));
    main.runUntil([&] { return false; }, std::chrono::milliseconds(50));
    section.refresh();
    EXPECT_EQ(section.microphoneRow().status->text(), c.micWord);
    EXPECT_EQ(section.accessibilityRow().status->text(), c.accWord);
    EXPECT_EQ(!section.microphoneRow().grant->isHidden(), c.micButtons);
    EXPECT_EQ(!section.microphoneRow().settings->isHidden(), c.micButtons);
    EXPECT_EQ(!section.accessibilityRow().grant->isHidden(), c.accButtons);
    EXPECT_EQ(!section.keysOnlyNote()->isHidden(), c.keysOnly);
  }
  EXPECT_EQ(section.microphoneRow().status->property("tone").toString(), "strong");

  // "Grant…" asks the centre; "Settings" starts the desktop's tool or says there is none.
  section.accessibilityRow().grant->click();
  ASSERT_TRUE(main.runUntil([&] { return state.permissions.accessibility() == PermissionStatus::granted; }));
  EXPECT_EQ(state.probes->enableRequests, 1);
  section.microphoneRow().settings->click();
  EXPECT_EQ(state.probes->microphoneSettingsOpened, 1);
  EXPECT_TRUE(section.microphoneRow().note->isHidden());
  state.probes->settingsToolInstalled = false;
  section.microphoneRow().settings->click();
  EXPECT_FALSE(section.microphoneRow().note->isHidden());
}

// Nobody denies a microphone on Linux: the row says what is missing, and
// "Grant…" says it again in words.
TEST_F(SectionsTest, TheMicrophoneRowSaysWhatIsMissing) {
  const struct {
    const char* name;
    bool soundServerReached;
    const char* word;
    const char* note;
  } cases[] = {
      {"no input device", true, "no microphone", "No microphone was found"},
      {"no sound server", false, "no sound server", "The sound server cannot be reached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PermissionsSection section(state.permissions);
    state.probes->soundServerReached = c.soundServerReached;
    state.probes->set(PermissionStatus::denied, {true, true});
    state.permissions.refresh();
    ASSERT_TRUE(main.runUntil([&] {
      return state.permissions.microphone() == PermissionStatus::denied &&
             state.permissions.soundServerReachable() == c.soundServerReached;
    }));
    section.refresh();
    EXPECT_EQ(section.microphoneRow().status->text(), c.word);
    section.microphoneRow().grant->click();
    ASSERT_TRUE(main.runUntil([&] { return !section.microphoneRow().note->isHidden(); }));
    EXPECT_TRUE(section.microphoneRow().note->text().startsWith(c.note))
        << section.microphoneRow().note->text().toStdString();
    EXPECT_FALSE(shownText(section).contains("denied")) << shownText(section).toStdString();
  }
}

TEST_F(SectionsTest, FooterSwitchesShowWhatReallyHappenedAndQuitQuits) {
  int quits = 0;
  FooterSection footer(vm(), [&] { ++quits; });
  footer.openAtLogin()->click();
  EXPECT_TRUE(state.loginItem.enabled);
  EXPECT_TRUE(footer.openAtLogin()->isChecked());
  footer.openAtLogin()->click();
  EXPECT_FALSE(state.loginItem.enabled);
  state.loginItem.failing = true;
  footer.openAtLogin()->click();
  EXPECT_FALSE(footer.openAtLogin()->isChecked());
  // The reason stands beside the switch, where the user is, not at the top.
  StatusSection status(vm());
  EXPECT_TRUE(shownText(footer).contains(
      "\u201cOpen at login\u201d could not be changed: the autostart folder is read-only."))
      << shownText(footer).toStdString();
  EXPECT_TRUE(status.settingsProblemsLabel()->isHidden()) << status.settingsProblemsLabel()->text().toStdString();

  footer.diagnostics()->click();
  EXPECT_TRUE(state.crashReporting.running);
  EXPECT_TRUE(footer.diagnostics()->isChecked());
  footer.diagnostics()->click();
  EXPECT_FALSE(state.crashReporting.running);
  state.crashReporting.hasAddress = false;
  footer.diagnostics()->click();
  EXPECT_FALSE(footer.diagnostics()->isChecked());

  footer.quitButton()->click();
  EXPECT_EQ(quits, 1);
}

}  // namespace
}  // namespace quendrix::ui
