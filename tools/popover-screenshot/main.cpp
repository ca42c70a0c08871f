// Renders the popover with sample state to PNG files, in the light and the
// dark appearance, for the README and for reviewing the layout:
//
//   popover-screenshot OUTPUT_DIR [--full] [--scenario NAME]
//
// writes OUTPUT_DIR/popover-light.png and OUTPUT_DIR/popover-dark.png. With
// --full the whole scrolled content is drawn instead of the visible window.
// A scenario adds to the sample state what a review looks at, and names the
// files popover-light-NAME.png and popover-dark-NAME.png:
//   long-name            the active profile is "Support Germany and Europe"
//   unreadable-profiles  the profiles file holds garbage at the start
//   failed-download      the last dictation failed on a damaged download
//   recorder-refusal     "A" alone pressed in the rephrase shortcut recorder
// Prints the files written and, as "badge MODEL TEXT", the size badge of each
// model the sample state has on disk.
// Runs without a display (QT_QPA_PLATFORM=offscreen is set when unset). All
// files the state needs live in a temporary folder removed at the end.

#include <QApplication>
#include <QDir>
#include <QKeyEvent>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "App/Permissions/PermissionsCenter.h"
#include "App/QtMainExecutor.h"
#include "App/Services/SystemServices.h"
#include "App/State/AppViewModel.h"
#include "QuendrixCore/Dictionary/DictionaryStore.h"
#include "QuendrixCore/Hotkeys/InMemoryKeyGrabber.h"
#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/Rephrase/APIKeyStoreQueue.h"
#include "QuendrixCore/Rephrase/InMemoryAPIKeyStore.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "UI/BrandFonts.h"
#include "UI/ModelSection.h"
#include "UI/PopoverView.h"
#include "UI/RephrasePanel.h"
#include "UI/ShortcutRecorder.h"
#include "UI/Theme.h"

namespace {

using namespace quendrix;

class SampleProbes final : public PermissionProbes {
 public:
  MicrophoneProbe probeMicrophone() override { return {PermissionStatus::granted, true}; }
  AccessibilityProbe probeAccessibility() override { return {true, false}; }
  bool enableAccessibilityBus() override { return false; }
  bool openMicrophoneSettings() override { return false; }
  bool openAccessibilitySettings() override { return false; }
};

class SampleLoginItem final : public LoginItemControlling {
 public:
  bool isEnabled() const override { return enabled; }
  Expected<void, std::string> set(bool on) override {
    enabled = on;
    return {};
  }
  bool enabled = true;
};

class SampleCrashReporting final : public CrashReporting {
 public:
  bool isEnabled() const override { return false; }
  void enable() override {}
  void disable() override {}
};

void fillSampleState(AppViewModel& vm) {
  (void)vm.addProfile("Work");
  (void)vm.addDictionaryEntry("next js", "Next.js");
  (void)vm.addDictionaryEntry("quen drix", "Quendrix");
  (void)vm.addDictionaryEntry("kubernetes", "Kubernetes");
  vm.setDictationState(DictationState::recording());
  vm.setLastTranscript("Ship the release notes for version two today, and ask Dana to review the migration guide.");
  vm.setSelectedModel(WhisperModel::base);
  vm.setModelDownload(ModelDownloadProgressState{WhisperModel::small, 183'000'000, 487'601'967});
  vm.storeAPIKey("sample-key", LLMProviderID::groq);
  vm.setDictationDiagnostics(true);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: popover-screenshot OUTPUT_DIR [--full]\n");
    return 2;
  }
  bool full = false;
  std::string scenario;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--full") {
      full = true;
    } else if (arg == "--scenario" && i + 1 < argc) {
      scenario = argv[++i];
    } else {
      std::fprintf(stderr, "unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  const std::vector<std::string> scenarios{"", "long-name", "unreadable-profiles", "failed-download",
                                           "recorder-refusal"};
  if (std::find(scenarios.begin(), scenarios.end(), scenario) == scenarios.end()) {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir home;
  if (!home.isValid()) return 1;
  // Everything the state reads and writes stays in the temporary folder.
  qputenv("HOME", home.path().toUtf8());
  qputenv("XDG_DATA_HOME", (home.path() + "/.local/share").toUtf8());
  qputenv("XDG_CONFIG_HOME", (home.path() + "/.config").toUtf8());

  QApplication app(argc, argv);
  ui::BrandFonts::registerAll();
  QApplication::setFont(ui::BrandFonts::body(13));

  // Two downloaded models, so the list shows both kinds of badge: files of
  // the real models' sizes, sparse, so they take no room on the disk.
  for (WhisperModel model : {WhisperModel::tiny, WhisperModel::base}) {
    const auto folder = *TranscriptionPaths::directory(model);
    std::filesystem::create_directories(folder);
    const auto file = folder / ("ggml-" + std::string(rawValue(model)) + ".bin");
    std::ofstream{file};
    std::filesystem::resize_file(file, static_cast<std::uintmax_t>(downloadSizeBytes(model)));
  }

  if (scenario == "unreadable-profiles") {
    std::filesystem::create_directories((home.path() + "/.local/share/Quendrix").toStdString());
    std::ofstream((home.path() + "/.local/share/Quendrix/profiles.json").toStdString()) << "{ not the profiles file";
  }

  QtMainExecutor executor;
  PermissionsCenter permissions(executor, std::make_shared<SampleProbes>());
  DictionaryStore dictionary((home.path() + "/.local/share/Quendrix/dictionary.json").toStdString());
  ProfileStore profiles((home.path() + "/.local/share/Quendrix/profiles.json").toStdString());
  UserDefaults defaults((home.path() + "/.config/Quendrix/defaults.json").toStdString());
  InMemoryAPIKeyStore keys;
  APIKeyStoreQueue keyQueue(executor, keys);
  SampleLoginItem login;
  SampleCrashReporting crashes;
  AppViewModel vm(dictionary, profiles, permissions, keyQueue, defaults, login, crashes);
  InMemoryKeyGrabber grabber;
  StoredGlobalShortcuts shortcuts(defaults, grabber);
  fillSampleState(vm);
  if (scenario == "long-name") {
    (void)vm.addProfile("Support Germany and Europe");
    for (const Profile& profile : vm.profiles()) {
      if (profile.name == "Support Germany and Europe") vm.setActiveProfile(profile.id);
    }
  } else if (scenario == "failed-download") {
    vm.setDictationState(DictationState::error(
        "The speech model could not be prepared: Base could not be downloaded: the file arrived damaged. Try "
        "again."));
  }
  // Without a hotkey bridge the recorder edits the legacy global name.
  (void)shortcuts.setShortcut(KeyCombination::parse("Ctrl+Alt+Space"), ShortcutName("quendrix.pushToTalk"));
  (void)shortcuts.setShortcut(KeyCombination::parse("Ctrl+Alt+R"),
                              ShortcutName(vm.currentProfile().rephraseHotkey.value_or("")));

  // Let the first permission probe arrive.
  permissions.start();
  for (int i = 0; i < 50 && permissions.microphone() == PermissionStatus::notRequested; ++i) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(10);
  }

  int failures = 0;
  for (auto appearance : {ui::Appearance::light, ui::Appearance::dark}) {
    ui::Theme::instance().setAppearance(appearance);
    ui::PopoverView popover(ui::PopoverContext{vm, permissions, shortcuts, nullptr, {}},
                            ui::PopoverView::Mode::popover);
    popover.show();
    for (int i = 0; i < 30; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (scenario == "recorder-refusal") {
      ui::ShortcutRecorder* recorder = popover.rephrase()->recorder();
      recorder->edit()->setFocus(Qt::TabFocusReason);
      QKeyEvent press(QEvent::KeyPress, Qt::Key_A, Qt::NoModifier, "a");
      QApplication::sendEvent(recorder->edit(), &press);
      for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
      popover.scrollArea()->ensureWidgetVisible(recorder, 0, 120);
      for (int i = 0; i < 30; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (appearance == ui::Appearance::light) {
      for (WhisperModel model : {WhisperModel::tiny, WhisperModel::base}) {
        std::printf("badge %s %s\n", std::string(rawValue(model)).c_str(),
                    qPrintable(popover.model()->badgeText(model)));
      }
    }
    QPixmap picture;
    if (full) {
      // Every section, down to the footer's bottom edge.
      QWidget* content = popover.scrollArea()->widget();
      content->resize(content->width(), content->sizeHint().height());
      QCoreApplication::processEvents();
      const QList<QWidget*> stacked = popover.stackedWidgets();
      picture = content->grab(QRect(0, 0, content->width(), stacked.last()->geometry().bottom() + 1));
    } else {
      picture = popover.grab();
    }
    const QString name = QString(appearance == ui::Appearance::light ? "popover-light" : "popover-dark") +
                         (scenario.empty() ? QString() : "-" + QString::fromStdString(scenario)) + ".png";
    const QString file = QDir(QString::fromLocal8Bit(argv[1])).filePath(name);
    if (!picture.save(file)) {
      std::fprintf(stderr, "could not write %s\n", qPrintable(file));
      ++failures;
    } else {
      std::printf("%s\n", qPrintable(file));
    }
  }
  return failures == 0 ? 0 : 1;
}
