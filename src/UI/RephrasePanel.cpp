#include "UI/RephrasePanel.h"

#include <QApplication>

#include "App/State/AppViewModel.h"
#include "UI/AccessibleRoles.h"
#include "QuendrixCore/Rephrase/APIKeyStoreQueue.h"
#include "UI/BrandFonts.h"
#include "UI/ErrorTexts.h"

namespace quendrix::ui {
namespace {

QString trimmed(const QString& text) { return text.trimmed(); }

std::string* providerModelField(RephraseSettings& settings, LLMProviderID id) {
  switch (id) {
    case LLMProviderID::groq: return &settings.groqModel;
    case LLMProviderID::openai: return &settings.openAIModel;
    case LLMProviderID::anthropic: return &settings.anthropicModel;
  }
  return &settings.groqModel;
}

}  // namespace

RephrasePanel::RephrasePanel(AppViewModel& viewModel, GlobalShortcuts& shortcuts, ProviderFactory providerFactory,
                             QWidget* parent)
    : PanelChrome(parent), viewModel_(viewModel), providerFactory_(std::move(providerFactory)) {
  setObjectName("rephrasePanel");
  QVBoxLayout* stack = this->stack();
  stack->addWidget(makePanelHeaderRow("Rephrase", "Bring your own Groq or OpenAI key."));

  // Provider: one segment per provider.
  auto* segments = makeRow(0);
  providerGroup_ = new QButtonGroup(this);
  providerGroup_->setExclusive(true);
  for (LLMProviderID id : kAllLLMProviderIDs) {
    QPushButton* segment = makeButton(qs(displayName(id)), BrandFonts::body(11), false);
    segment->setProperty("kind", "segment");
    segment->setCheckable(true);
    markAsRadioChoice(segment);
    segment->setObjectName(QString("provider.") + qs(rawValue(id)));
    segment->setAccessibleName("Provider " + qs(displayName(id)));
    segment->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    providerGroup_->addButton(segment, static_cast<int>(id));
    providerButtons_[id] = segment;
    segments->addWidget(segment);
  }
  stack->addLayout(segments);
  QObject::connect(providerGroup_, &QButtonGroup::idClicked, this,
                   [this](int id) { chooseProvider(static_cast<LLMProviderID>(id)); });

  // A stored key: never shown, only said to be there.
  storedRow_ = new QWidget(this);
  auto* storedLayout = makeRow(6);
  storedRow_->setLayout(storedLayout);
  storedLabel_ = makeLabel({}, BrandFonts::body(11), Tone::secondary);
  storedLabel_->setObjectName("keyStoredLabel");
  storedLayout->addWidget(storedLabel_);
  storedLayout->addStretch(1);
  storedTest_ = makeButton("Test", BrandFonts::body(11), false);
  storedTest_->setObjectName("storedKeyTest");
  storedTest_->setAccessibleName("Test the stored API key");
  replace_ = makeButton("Replace", BrandFonts::body(11), true);
  replace_->setObjectName("keyReplace");
  replace_->setAccessibleName("Replace the stored API key");
  remove_ = makeButton("Remove", BrandFonts::body(11), true, Tone::secondary);
  remove_->setObjectName("keyRemove");
  remove_->setAccessibleName("Remove the stored API key");
  storedLayout->addWidget(storedTest_);
  storedLayout->addWidget(replace_);
  storedLayout->addWidget(remove_);
  stack->addWidget(storedRow_);

  // Entering a key.
  entryRows_ = new QWidget(this);
  auto* entryStack = makeStack(entryRows_, 8, 0, 0);
  auto* keyRow = makeRow(6);
  keyField_ = new QLineEdit(entryRows_);
  keyField_->setObjectName("apiKeyField");
  keyField_->setPlaceholderText("API key");
  keyField_->setAccessibleName("API key");
  keyField_->setEchoMode(QLineEdit::Password);
  keyField_->setFont(BrandFonts::mono(11));
  keyRow->addWidget(keyField_, 1);
  test_ = makeButton("Test", BrandFonts::body(11), false);
  test_->setObjectName("keyTest");
  test_->setAccessibleName("Test the API key");
  reveal_ = makeButton("Show", BrandFonts::body(11), true);
  reveal_->setObjectName("keyReveal");
  reveal_->setAccessibleName("Show the API key");
  keyRow->addWidget(test_);
  keyRow->addWidget(reveal_);
  entryStack->addLayout(keyRow);
  auto* saveRow = makeRow();
  save_ = makeButton("Save key", BrandFonts::body(11, QFont::Medium), false);
  save_->setObjectName("keySave");
  save_->setAccessibleName("Save the API key");
  cancelReplace_ = makeButton("Cancel", BrandFonts::body(11), true, Tone::secondary);
  cancelReplace_->setObjectName("keyCancelReplace");
  cancelReplace_->setAccessibleName("Keep the stored API key");
  saveRow->addWidget(save_);
  saveRow->addWidget(cancelReplace_);
  saveRow->addStretch(1);
  entryStack->addLayout(saveRow);
  stack->addWidget(entryRows_);

  connection_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  connection_->setObjectName("connectionLine");
  connection_->hide();
  stack->addWidget(connection_);
  keyring_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::strong);
  keyring_->setObjectName("keyringLine");
  keyring_->hide();
  stack->addWidget(keyring_);

  auto* modelRow = makeRow(6);
  QLabel* modelLabel = makeLabel("Model", BrandFonts::body(11), Tone::primary);
  modelRow->addWidget(modelLabel);
  model_ = new QLineEdit(this);
  model_->setObjectName("rephraseModel");
  model_->setAccessibleName("Rephrase model");
  model_->setFont(BrandFonts::mono(11));
  modelLabel->setBuddy(model_);
  modelRow->addWidget(model_, 1);
  resetModel_ = makeButton("Reset", BrandFonts::body(11), true, Tone::secondary);
  resetModel_->setObjectName("rephraseModelReset");
  resetModel_->setAccessibleName("Reset the model to the provider's default");
  modelRow->addWidget(resetModel_);
  stack->addLayout(modelRow);

  auto* promptBlock = new QVBoxLayout;
  promptBlock->setSpacing(4);
  QLabel* promptLabel = makeLabel("Default rephrase prompt", BrandFonts::body(11, QFont::Medium), Tone::primary);
  promptBlock->addWidget(promptLabel);
  prompt_ = new QPlainTextEdit(this);
  prompt_->setObjectName("rephrasePrompt");
  prompt_->setAccessibleName("Default rephrase prompt");
  prompt_->setFont(BrandFonts::mono(11));
  prompt_->setTabChangesFocus(true);
  prompt_->setMinimumHeight(64);
  prompt_->setMaximumHeight(96);
  prompt_->setFixedHeight(80);
  promptLabel->setBuddy(prompt_);
  promptBlock->addWidget(prompt_);
  stack->addLayout(promptBlock);

  auto* shortcutRow = makeRow();
  QLabel* shortcutLabel = makeLabel("Shortcut", BrandFonts::body(11), Tone::primary);
  shortcutRow->addWidget(shortcutLabel, 0, Qt::AlignTop);
  tag_ = new ElidedLabel({}, BrandFonts::mono(10), Tone::tertiary);
  tag_->setObjectName("rephraseProfileTag");
  shortcutRow->addWidget(tag_, 0, Qt::AlignTop);
  shortcutRow->addStretch(1);
  const auto rephraseName = viewModel_.currentProfile().rephraseHotkey;
  recorder_ = new ShortcutRecorder(shortcuts, ShortcutName(rephraseName.value_or("")), "Rephrase shortcut", this);
  recorder_->setObjectName("rephraseRecorder");
  shortcutLabel->setBuddy(recorder_->edit());
  recorder_->alignWithField(shortcutLabel);
  recorder_->alignWithField(tag_);
  shortcutRow->addWidget(recorder_);
  noShortcut_ = makeLabel("This profile has no rephrase shortcut.", BrandFonts::body(10), Tone::secondary);
  noShortcut_->setObjectName("rephraseNoShortcut");
  shortcutRow->addWidget(noShortcut_);
  stack->addLayout(shortcutRow);

  state_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  state_->setObjectName("rephraseState");
  stack->addWidget(state_);

  QObject::connect(keyField_, &QLineEdit::textChanged, this, &RephrasePanel::updateKeyControls);
  QObject::connect(keyField_, &QLineEdit::returnPressed, this, [this] {
    if (save_->isEnabled()) saveKey();
  });
  QObject::connect(test_, &QPushButton::clicked, this, [this] { testConnection(false); });
  QObject::connect(storedTest_, &QPushButton::clicked, this, [this] { testConnection(true); });
  QObject::connect(reveal_, &QPushButton::clicked, this, [this] {
    const bool reveal = keyField_->echoMode() == QLineEdit::Password;
    keyField_->setEchoMode(reveal ? QLineEdit::Normal : QLineEdit::Password);
    reveal_->setText(reveal ? "Hide" : "Show");
    reveal_->setAccessibleName(reveal ? "Hide the API key" : "Show the API key");
  });
  QObject::connect(save_, &QPushButton::clicked, this, &RephrasePanel::saveKey);
  QObject::connect(remove_, &QPushButton::clicked, this, &RephrasePanel::removeKey);
  QObject::connect(replace_, &QPushButton::clicked, this, [this] {
    replacing_ = true;
    refresh();
    keyField_->setFocus();
  });
  QObject::connect(cancelReplace_, &QPushButton::clicked, this, [this] {
    replacing_ = false;
    keyField_->clear();
    refresh();
  });
  QObject::connect(model_, &QLineEdit::textEdited, this, &RephrasePanel::setModelValue);
  QObject::connect(resetModel_, &QPushButton::clicked, this,
                   [this] { setModelValue(qs(defaultModel(provider()))); });
  QObject::connect(prompt_, &QPlainTextEdit::textChanged, this, [this] {
    RephraseSettings settings = viewModel_.rephraseSettings();
    const std::string text = prompt_->toPlainText().toStdString();
    if (settings.defaultPrompt == text) return;
    settings.defaultPrompt = text;
    viewModel_.setRephraseSettings(std::move(settings));
  });
  refresh();
}

LLMProviderID RephrasePanel::provider() const { return viewModel_.rephraseSettings().provider; }

void RephrasePanel::chooseProvider(LLMProviderID id) {
  if (id == provider()) return;
  testTask_ = {};  // a test of the other provider's key no longer answers here
  testProvider_.reset();
  working_ = false;
  replacing_ = false;
  keyField_->clear();
  RephraseSettings settings = viewModel_.rephraseSettings();
  settings.provider = id;
  viewModel_.setRephraseSettings(std::move(settings));
  setConnectionState({});
  refresh();
}

void RephrasePanel::setConnectionState(const QString& text) {
  connection_->setText(text);
  connection_->setVisible(!text.isEmpty());
  showKeyringLine();
}

void RephrasePanel::showKeyringLine() {
  // What the keyring's failure means is said once: a line of the last key
  // action that already says it stands in for this one.
  const auto& keyringError = viewModel_.apiKeyStoreError();
  const QString text = keyringError ? keychainErrorText(*keyringError) : QString();
  keyring_->setText(text);
  keyring_->setVisible(!text.isEmpty() && !(connection_->isVisibleTo(this) && connection_->text().contains(text)));
}

void RephrasePanel::setModelValue(const QString& value) {
  RephraseSettings settings = viewModel_.rephraseSettings();
  *providerModelField(settings, settings.provider) = value.toStdString();
  viewModel_.setRephraseSettings(std::move(settings));
  refresh();
}

void RephrasePanel::testConnection(bool withStoredKey) {
  const LLMProviderID id = provider();
  if (!withStoredKey) return startTest(id, trimmed(keyField_->text()).toStdString());
  // The keyring may hang: the key comes back later, and counts only if the
  // same provider is still chosen.
  working_ = true;
  updateKeyControls();
  viewModel_.apiKeyStore().read(id, liveness_.guard([this, id](APIKeyStoreQueue::ReadResult stored) {
    if (id != provider()) return;
    working_ = false;
    if (!stored) {
      setConnectionState(keychainErrorText(stored.error()));
      updateKeyControls();
      return;
    }
    startTest(id, stored->value_or(""));
  }));
}

void RephrasePanel::startTest(LLMProviderID id, const std::string& key) {
  if (!providerFactory_) {
    updateKeyControls();
    return;
  }
  working_ = true;
  updateKeyControls();
  testProvider_ = providerFactory_(id);
  testTask_ = testProvider_->testConnection(key, [this](Expected<int, LLMProviderError> result) {
    working_ = false;
    if (result) {
      setConnectionState("Connection works \u2014 " + QString::number(*result) + " models available.");
    } else {
      setConnectionState(QString::fromStdString(result.error().userFacingMessage()));
    }
    updateKeyControls();
  });
}

void RephrasePanel::saveKey() {
  // One keyring call at a time; the buttons stay enabled meanwhile, since
  // disabling the one that has the focus would throw the focus elsewhere.
  const QString key = trimmed(keyField_->text());
  if (key.isEmpty() || keyringBusy_) return;
  const LLMProviderID id = provider();
  keyringBusy_ = true;
  updateKeyControls();
  viewModel_.storeAPIKey(key.toStdString(), id,
                         liveness_.guard([this, id](Expected<void, KeychainError> written) {
                           keyringBusy_ = false;
                           if (id == provider()) {
                             if (written) {
                               keyField_->clear();
                               replacing_ = false;
                               setConnectionState("Saved.");
                             } else {
                               setConnectionState("The key was not saved: " + keychainErrorText(written.error()));
                             }
                           }
                           refresh();
                         }));
}

void RephrasePanel::removeKey() {
  if (keyringBusy_) return;
  const LLMProviderID id = provider();
  keyringBusy_ = true;
  updateKeyControls();
  viewModel_.deleteAPIKey(id, liveness_.guard([this, id](Expected<void, KeychainError> removed) {
    keyringBusy_ = false;
    if (id == provider()) {
      setConnectionState(removed ? QString("Removed.")
                                 : "The key was not removed: " + keychainErrorText(removed.error()));
    }
    refresh();
  }));
}

void RephrasePanel::updateKeyControls() {
  const bool blank = trimmed(keyField_->text()).isEmpty();
  test_->setEnabled(!working_ && !blank);
  test_->setText(working_ ? "\u2026" : "Test");
  storedTest_->setEnabled(!working_);
  storedTest_->setText(working_ ? "\u2026" : "Test");
  save_->setEnabled(!blank);
}

void RephrasePanel::refresh() {
  const RephraseSettings& settings = viewModel_.rephraseSettings();
  const LLMProviderID id = settings.provider;
  providerButtons_.at(id)->setChecked(true);
  if (shownProvider_ && *shownProvider_ != id) {
    // The provider changed under the panel (an import): what it said of the
    // old provider's key no longer holds.
    testTask_ = {};
    testProvider_.reset();
    working_ = false;
    replacing_ = false;
    keyField_->clear();
    setConnectionState({});
  }
  shownProvider_ = id;

  const auto configured = viewModel_.apiKeyConfigured().find(id);
  const bool stored = configured != viewModel_.apiKeyConfigured().end() && configured->second;
  storedLabel_->setText("A key is stored for " + qs(displayName(id)) + ".");
  // One of the two rows takes the other's place. When the control in use goes
  // with the leaving row ("Save key", "Remove", "Replace", "Cancel"), the
  // focus moves to the arriving row; left to itself it would move down the
  // focus chain into the Model field and select its text.
  const bool showStored = stored && !replacing_;
  QWidget* arriving = showStored ? storedRow_ : entryRows_;
  QWidget* leaving = showStored ? entryRows_ : storedRow_;
  arriving->setVisible(true);
  QWidget* focused = QApplication::focusWidget();
  if (leaving->isVisible() && focused && leaving->isAncestorOf(focused)) {
    const QList<QWidget*> candidates = showStored ? QList<QWidget*>{storedTest_, replace_, remove_}
                                                  : QList<QWidget*>{keyField_};
    for (QWidget* next : candidates) {
      if (next->isEnabled()) {
        next->setFocus(Qt::OtherFocusReason);
        break;
      }
    }
  }
  leaving->setVisible(false);
  cancelReplace_->setVisible(stored && replacing_);
  showKeyringLine();
  updateKeyControls();

  RephraseSettings copy = settings;
  const QString model = QString::fromStdString(*providerModelField(copy, id));
  if (model_->text() != model) model_->setText(model);
  model_->setPlaceholderText(qs(defaultModel(id)));
  const QString prompt = QString::fromStdString(settings.defaultPrompt);
  if (prompt_->toPlainText() != prompt) {
    QSignalBlocker block(prompt_);
    prompt_->setPlainText(prompt);
  }

  const Profile profile = viewModel_.currentProfile();
  tag_->setFullText("(" + QString::fromStdString(profile.name) + ")");
  tag_->setVisible(viewModel_.profiles().size() >= 2);
  // Only a profile's own rephrase name acts; a legacy global name never does.
  if (profile.rephraseHotkey) {
    ShortcutName name(*profile.rephraseHotkey);
    if (name != recorder_->name()) recorder_->setName(std::move(name));
    recorder_->show();
    noShortcut_->hide();
  } else {
    recorder_->hide();
    noShortcut_->show();
  }

  const RephraseState& state = viewModel_.rephraseState();
  switch (state.kind) {
    case RephraseState::Kind::idle:
      state_->hide();
      break;
    case RephraseState::Kind::running:
      state_->setText("Rephrasing\u2026");
      setTone(state_, Tone::secondary);
      state_->show();
      break;
    case RephraseState::Kind::error:
      state_->setText(QString::fromStdString(state.message));
      setTone(state_, Tone::strong);
      state_->show();
      break;
  }
}

}  // namespace quendrix::ui
