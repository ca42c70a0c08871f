#pragma once
// The shortcut recorder: shows the combination stored under a shortcut name,
// records a new one (the first chord only) and stores it under that name
// through the global-shortcut facility, or clears it. A combination the
// facility refuses is not stored; the recorder shows why and goes back to
// what is stored.
//
// Main thread only.

#include <QKeySequenceEdit>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <optional>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"

namespace quendrix::ui {

// The facility's combination for the first chord of a key sequence, or none
// when it is empty or only modifiers.
std::optional<KeyCombination> keyCombinationFromSequence(const QKeySequence& sequence);
// What the recorder shows for a stored combination.
QKeySequence keySequenceFromCombination(const KeyCombination& combination);
// Whether a combination would take a key people type with: one without Ctrl,
// Alt or Super, unless its key is F1 to F24 or a key that types nothing
// (Pause, Print, Scroll Lock). Shift alone does not count: Shift+A types "A".
bool takesATypingKey(const KeyCombination& combination);
// The user's text for a refused combination.
QString shortcutErrorText(const ShortcutError& error);

// Tab and Backtab move the focus instead of being recorded; Escape gives up
// the recording. Reports the first chord as soon as it is complete (the base
// class reports a change only a second after the last key).
class RecorderEdit : public QKeySequenceEdit {
  Q_OBJECT
 public:
  using QKeySequenceEdit::QKeySequenceEdit;

 Q_SIGNALS:
  void cancelled();
  // A key other than a modifier went down: the first chord is complete.
  void chordCompleted(const QKeySequence& sequence);

 protected:
  bool event(QEvent* event) override;
};

class ShortcutRecorder : public QWidget {
  Q_OBJECT
 public:
  ShortcutRecorder(GlobalShortcuts& shortcuts, ShortcutName name, const QString& accessibleName,
                   QWidget* parent = nullptr);

  const ShortcutName& name() const { return name_; }
  // Points the recorder at another name and shows what is stored there.
  void setName(ShortcutName name);
  // Re-reads the stored combination.
  void reload();

  RecorderEdit* edit() const { return edit_; }
  // Makes a label of the recorder's row (its title, a tag) as tall as the
  // recorder's field with the text centred, so both read on one line while
  // the label stays at the top when a refusal shows below the field.
  void alignWithField(QLabel* label) const;
  QPushButton* clearButton() const { return clear_; }
  QLabel* errorLabel() const { return error_; }

 private:
  void chordRecorded(const QKeySequence& sequence);
  void store(const std::optional<KeyCombination>& combination);

  GlobalShortcuts& shortcuts_;
  ShortcutName name_;
  RecorderEdit* edit_;
  QPushButton* clear_;
  QLabel* error_;
  bool storing_ = false;
};

}  // namespace quendrix::ui
