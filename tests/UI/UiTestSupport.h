#pragma once
// What the widget tests share: one offscreen QApplication whose data and
// configuration folders are private temporary folders, and a fixture with a
// real AppViewModel over files, the real permissions centre over stand-in
// probes, and the real shortcut facility over an in-memory key grabber.

#include <QApplication>
#include <QComboBox>
#include <QCoreApplication>
#include <QLabel>
#include <QWidget>
#include <cstdlib>
#include <memory>
#include <optional>

#include "AppTestDoubles.h"
#include "ManualExecutor.h"
#include "QuendrixCore/Hotkeys/InMemoryKeyGrabber.h"
#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"
#include "QuendrixCore/Rephrase/LLMProvider.h"
#include "TempDir.h"
#include "UI/BrandFonts.h"
#include "UI/PopoverContext.h"

namespace quendrix::testing {

// Creates the application once, offscreen, with HOME and the XDG folders
// pointing into a private folder that lives for the whole test program.
inline QApplication& uiApplication() {
  static TempDir* home = [] {
    auto* dir = new TempDir;
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("HOME", dir->path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir->path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir->path() / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir->path().c_str(), 1);
    return dir;
  }();
  (void)home;
  static int argc = 1;
  static char name[] = "ui-test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
    auto* created = new QApplication(argc, argv);
    ui::BrandFonts::registerAll();
    return created;
  }();
  return *app;
}

// Lets queued Qt events and deferred deletions run.
inline void processEvents() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
  }
}

// Picks an entry of a picker as the user would.
inline void choose(QComboBox* picker, int index) {
  picker->setCurrentIndex(index);
  Q_EMIT picker->activated(index);
}

// A provider whose connection test answers what the test set, through the
// consumer executor like the real ones.
class FakeProvider final : public LLMProvider {
 public:
  FakeProvider(Executor& consumer, LLMProviderID id, Expected<int, LLMProviderError> answer, std::string* keySeen)
      : consumer_(consumer), id_(id), answer_(std::move(answer)), keySeen_(keySeen) {}
  LLMProviderID id() const override { return id_; }
  LLMTask rephrase(const RephraseRequest&, const std::string&, LLMStreamCallbacks) const override { return {}; }
  LLMTask testConnection(const std::string& apiKey,
                         std::function<void(Expected<int, LLMProviderError>)> done) const override {
    if (keySeen_) *keySeen_ = apiKey;
    return LLMTask::start(consumer_, [answer = answer_, done](std::stop_token, const LLMTask::Post& post) {
      post([answer, done] { done(answer); });
    });
  }

 private:
  Executor& consumer_;
  LLMProviderID id_;
  Expected<int, LLMProviderError> answer_;
  std::string* keySeen_;
};

struct UiFixture {
  UiFixture() {
    uiApplication();
    state.make();
    shortcuts.emplace(*state.userDefaults, grabber);
  }

  AppViewModel& vm() { return *state.viewModel; }

  ui::PopoverContext context() {
    ui::PopoverContext context{vm(), state.permissions, *shortcuts, nullptr, providerFactory()};
    context.dialogs.chooseExportFile = [this](QWidget*) { return exportFile; };
    context.dialogs.chooseImportFile = [this](QWidget*) { return importFile; };
    context.dialogs.confirmImport = [this](QWidget*, const QString& text, const QString& informative) {
      confirmations.push_back(text + "\n" + informative);
      return confirmAnswer;
    };
    context.quit = [this] { ++quits; };
    return context;
  }

  ui::ProviderFactory providerFactory() {
    return [this](LLMProviderID id) { return std::make_unique<FakeProvider>(main, id, testAnswer, &testedKey); };
  }

  ManualExecutor main;
  AppStateFixture state{main};
  InMemoryKeyGrabber grabber;
  std::optional<StoredGlobalShortcuts> shortcuts;

  // What the dialogs and the provider answer.
  QString exportFile;
  QString importFile;
  bool confirmAnswer = true;
  std::vector<QString> confirmations;
  Expected<int, LLMProviderError> testAnswer = 42;
  std::string testedKey;
  int quits = 0;
};

}  // namespace quendrix::testing
