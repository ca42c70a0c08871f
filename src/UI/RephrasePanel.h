#pragma once
// The rephrase panel: the provider, its API key (stored in the secret store,
// never read back into the field or shown: the panel says a key is stored and
// offers Replace and Remove), a connection test, the model, the default
// prompt, the active profile's rephrase shortcut and the last rephrase's
// state.
//
// Main thread only.

#include <QButtonGroup>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <map>
#include <memory>
#include <optional>

#include "QuendrixCore/Rephrase/LLMProvider.h"
#include "UI/PopoverContext.h"
#include "UI/ShortcutRecorder.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

class RephrasePanel : public PanelChrome {
  Q_OBJECT
 public:
  RephrasePanel(AppViewModel& viewModel, GlobalShortcuts& shortcuts, ProviderFactory providerFactory,
                QWidget* parent = nullptr);
  void refresh();

  QPushButton* providerButton(LLMProviderID id) const { return providerButtons_.at(id); }
  QLineEdit* keyField() const { return keyField_; }
  QPushButton* testButton() const { return test_; }
  QPushButton* revealButton() const { return reveal_; }
  QPushButton* saveButton() const { return save_; }
  QPushButton* cancelReplaceButton() const { return cancelReplace_; }
  QWidget* storedRow() const { return storedRow_; }
  QLabel* storedLabel() const { return storedLabel_; }
  QPushButton* storedTestButton() const { return storedTest_; }
  QPushButton* replaceButton() const { return replace_; }
  QPushButton* removeButton() const { return remove_; }
  QWidget* entryRows() const { return entryRows_; }
  QLabel* connectionLine() const { return connection_; }
  // Why the keyring could not be read, when it could not.
  QLabel* keyringLine() const { return keyring_; }
  // A call to the keyring is under way; Save key and Remove do nothing until
  // it has answered.
  bool keyringBusy() const { return keyringBusy_; }
  QLineEdit* modelField() const { return model_; }
  QPushButton* resetModelButton() const { return resetModel_; }
  QPlainTextEdit* promptEditor() const { return prompt_; }
  ElidedLabel* profileTag() const { return tag_; }
  ShortcutRecorder* recorder() const { return recorder_; }
  QLabel* noShortcutLabel() const { return noShortcut_; }
  QLabel* stateLine() const { return state_; }
  bool working() const { return working_; }

 private:
  LLMProviderID provider() const;
  void chooseProvider(LLMProviderID id);
  void testConnection(bool withStoredKey);
  void startTest(LLMProviderID id, const std::string& key);
  void saveKey();
  void removeKey();
  void setConnectionState(const QString& text);
  void showKeyringLine();
  void setModelValue(const QString& value);
  void updateKeyControls();

  AppViewModel& viewModel_;
  ProviderFactory providerFactory_;
  std::map<LLMProviderID, QPushButton*> providerButtons_;
  QButtonGroup* providerGroup_;
  QWidget* storedRow_;
  QLabel* storedLabel_;
  QPushButton* storedTest_;
  QPushButton* replace_;
  QPushButton* remove_;
  QWidget* entryRows_;
  QLineEdit* keyField_;
  QPushButton* test_;
  QPushButton* reveal_;
  QPushButton* save_;
  QPushButton* cancelReplace_;
  QLabel* connection_;
  QLabel* keyring_;
  QLineEdit* model_;
  QPushButton* resetModel_;
  QPlainTextEdit* prompt_;
  ElidedLabel* tag_;
  ShortcutRecorder* recorder_;
  QLabel* noShortcut_;
  QLabel* state_;

  bool replacing_ = false;
  // The provider the panel's lines speak of; another one (an import, another
  // window) makes them stale.
  std::optional<LLMProviderID> shownProvider_;
  bool working_ = false;
  bool keyringBusy_ = false;
  std::unique_ptr<LLMProvider> testProvider_;
  LLMTask testTask_;
  Liveness liveness_;
};

}  // namespace quendrix::ui
