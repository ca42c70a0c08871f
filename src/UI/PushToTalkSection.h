#pragma once
// The push-to-talk section: the current profile's dictation shortcut, the
// hotkey mode (hold or toggle, for every profile), and the current profile's
// streaming mode and record-start behaviour, each with its help line.
//
// Main thread only.

#include <QComboBox>
#include <QLabel>
#include <QWidget>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Profiles/StreamingMode.h"
#include "UI/PopoverContext.h"
#include "UI/ShortcutRecorder.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

QString streamingHelp(StreamingMode mode);
QString recordStartHelp(RecordStartBehavior behavior);

class PushToTalkSection : public QWidget {
  Q_OBJECT
 public:
  PushToTalkSection(AppViewModel& viewModel, GlobalShortcuts& shortcuts, HotkeyShortcutsBridge* bridge,
                    QWidget* parent = nullptr);
  void refresh();

  ShortcutRecorder* recorder() const { return recorder_; }
  QComboBox* modePicker() const { return mode_; }
  QComboBox* streamingPicker() const { return streaming_; }
  QComboBox* recordStartPicker() const { return recordStart_; }
  QLabel* streamingHelpLabel() const { return streamingHelp_; }
  QLabel* recordStartHelpLabel() const { return recordStartHelp_; }
  // The profile tags of the Shortcut, Streaming and On-record-start rows.
  const std::vector<ElidedLabel*>& profileTags() const { return tags_; }

 private:
  ShortcutName recorderName();
  QComboBox* addPickerRow(QVBoxLayout* stack, const QString& label, bool tagged);

  AppViewModel& viewModel_;
  HotkeyShortcutsBridge* bridge_;
  ShortcutRecorder* recorder_;
  QComboBox* mode_;
  QComboBox* streaming_;
  QComboBox* recordStart_;
  QLabel* streamingHelp_;
  QLabel* recordStartHelp_;
  std::vector<ElidedLabel*> tags_;
};

}  // namespace quendrix::ui
