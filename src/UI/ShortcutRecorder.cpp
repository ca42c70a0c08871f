#include "UI/ShortcutRecorder.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <algorithm>
#include <cctype>
#include <map>

#include "UI/AccessibleRoles.h"
#include "UI/BrandFonts.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

std::optional<KeyCombination> keyCombinationFromSequence(const QKeySequence& sequence) {
  if (sequence.isEmpty()) return std::nullopt;
  const QKeyCombination chord = sequence[0];
  const Qt::Key key = chord.key();
  if (key == Qt::Key_unknown || key == Qt::Key_Control || key == Qt::Key_Shift || key == Qt::Key_Alt ||
      key == Qt::Key_Meta || key == Qt::Key_Super_L || key == Qt::Key_Super_R || key == Qt::Key_AltGr) {
    return std::nullopt;
  }
  const Qt::KeyboardModifiers mods = chord.keyboardModifiers();
  QString text;
  if (mods & Qt::ControlModifier) text += "Ctrl+";
  if (mods & Qt::AltModifier) text += "Alt+";
  if (mods & Qt::ShiftModifier) text += "Shift+";
  if (mods & Qt::MetaModifier) text += "Super+";
  const QString keyName = QKeySequence(key).toString(QKeySequence::PortableText);
  if (keyName.isEmpty()) return std::nullopt;
  text += keyName;
  return KeyCombination::parse(text.toStdString());
}

QKeySequence keySequenceFromCombination(const KeyCombination& combination) {
  QString text;
  if (combination.modifiers & KeyCombination::ctrl) text += "Ctrl+";
  if (combination.modifiers & KeyCombination::alt) text += "Alt+";
  if (combination.modifiers & KeyCombination::shift) text += "Shift+";
  if (combination.modifiers & KeyCombination::super) text += "Meta+";
  // The facility's key names where the key-sequence names differ.
  static const std::map<std::string, QString> kQtNames{
      {"Escape", "Esc"}, {"Delete", "Del"}, {"Insert", "Ins"}, {"PageUp", "PgUp"}, {"PageDown", "PgDown"}};
  auto qtName = kQtNames.find(combination.key);
  text += qtName != kQtNames.end() ? qtName->second : QString::fromStdString(combination.key);
  return QKeySequence::fromString(text, QKeySequence::PortableText);
}

bool takesATypingKey(const KeyCombination& combination) {
  if (combination.modifiers & (KeyCombination::ctrl | KeyCombination::alt | KeyCombination::super)) return false;
  const std::string& key = combination.key;
  if (key == "Pause" || key == "Print" || key == "ScrollLock") return false;
  if (key.size() >= 2 && key.size() <= 3 && key[0] == 'F' &&
      std::all_of(key.begin() + 1, key.end(), [](unsigned char c) { return std::isdigit(c); })) {
    const int number = std::stoi(key.substr(1));
    return number < 1 || number > 24;
  }
  return true;
}

QString shortcutErrorText(const ShortcutError& error) {
  switch (error.code) {
    case ShortcutError::Code::combinationInUse:
      return "Another application already uses " + QString::fromStdString(error.detail) + ".";
    case ShortcutError::Code::keyNotOnKeyboard:
      return "That key is not on this keyboard.";
    case ShortcutError::Code::facilityUnavailable:
      return "Global shortcuts are unavailable: the display did not answer.";
    case ShortcutError::Code::storageFailed:
      return "The shortcut could not be saved: " + QString::fromStdString(error.detail);
  }
  return {};
}

bool RecorderEdit::event(QEvent* event) {
  if (event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) {
    auto* key = static_cast<QKeyEvent*>(event);
    const bool plain = (key->modifiers() & ~Qt::ShiftModifier) == Qt::NoModifier;
    if (plain && (key->key() == Qt::Key_Tab || key->key() == Qt::Key_Backtab)) {
      if (event->type() == QEvent::ShortcutOverride) return QWidget::event(event);
      focusNextPrevChild(key->key() == Qt::Key_Tab && !(key->modifiers() & Qt::ShiftModifier));
      return true;
    }
    if (key->key() == Qt::Key_Escape && key->modifiers() == Qt::NoModifier) {
      if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
      }
      Q_EMIT cancelled();
      return true;
    }
  }
  const bool handled = QKeySequenceEdit::event(event);
  if (event->type() == QEvent::KeyPress && keyCombinationFromSequence(keySequence())) {
    Q_EMIT chordCompleted(keySequence());
  }
  return handled;
}

ShortcutRecorder::ShortcutRecorder(GlobalShortcuts& shortcuts, ShortcutName name, const QString& accessibleName,
                                   QWidget* parent)
    : QWidget(parent), shortcuts_(shortcuts), name_(std::move(name)) {
  installAccessibleRoles();
  auto* stack = makeStack(this, 2, 0, 0);
  auto* row = makeRow(4);
  edit_ = new RecorderEdit(this);
  edit_->setObjectName("recorderEdit");
  edit_->setAccessibleName(accessibleName);
  edit_->setAccessibleDescription("Press the key combination to record it.");
  edit_->setFont(BrandFonts::mono(11));
  edit_->setFixedWidth(130);
  if (auto* line = edit_->findChild<QLineEdit*>()) {
    line->setPlaceholderText("Record shortcut");
    line->setAccessibleName(accessibleName);
  }
  setAccessibleName(accessibleName);
  clear_ = makeButton("Clear", BrandFonts::body(11), true, Tone::secondary, this);
  clear_->setObjectName("recorderClear");
  clear_->setAccessibleName(accessibleName + " clear");
  row->addStretch(1);
  row->addWidget(edit_);
  row->addWidget(clear_);
  stack->addLayout(row);
  error_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::strong, this);
  error_->setObjectName("recorderError");
  error_->hide();
  stack->addWidget(error_);

  QObject::connect(edit_, &RecorderEdit::chordCompleted, this, &ShortcutRecorder::chordRecorded);
  // After a chord, stored or refused, and after Escape, the focus stays here:
  // the next Tab goes on from the recorder, and the next chord records anew.
  QObject::connect(edit_, &RecorderEdit::cancelled, this, &ShortcutRecorder::reload);
  QObject::connect(clear_, &QPushButton::clicked, this, [this] { store(std::nullopt); });
  reload();
}

void ShortcutRecorder::alignWithField(QLabel* label) const {
  label->setFixedHeight(edit_->sizeHint().height());
  label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

void ShortcutRecorder::setName(ShortcutName name) {
  name_ = std::move(name);
  error_->hide();
  reload();
}

void ShortcutRecorder::reload() {
  const std::optional<KeyCombination> stored = shortcuts_.shortcut(name_);
  QSignalBlocker block(edit_);
  storing_ = true;
  edit_->setKeySequence(stored ? keySequenceFromCombination(*stored) : QKeySequence());
  storing_ = false;
  clear_->setEnabled(stored.has_value());
}

void ShortcutRecorder::chordRecorded(const QKeySequence& sequence) {
  if (storing_) return;
  const std::optional<KeyCombination> combination = keyCombinationFromSequence(sequence);
  if (!combination) return;  // only modifiers so far
  if (takesATypingKey(*combination)) {
    // A global shortcut swallows its key everywhere: that key could no
    // longer be typed in any application.
    error_->setText("Add Ctrl, Alt or Super: " + QString::fromStdString(combination->text()) +
                    " alone would stop typing that key everywhere.");
    error_->show();
    reload();
    return;
  }
  store(combination);  // one chord: the recording ends here
}

void ShortcutRecorder::store(const std::optional<KeyCombination>& combination) {
  auto stored = shortcuts_.setShortcut(combination, name_);
  if (stored) {
    error_->hide();
  } else {
    error_->setText(shortcutErrorText(stored.error()));
    error_->show();
  }
  reload();
}

}  // namespace quendrix::ui
