#include "UI/PushToTalkSection.h"

#include "App/Bridge/HotkeyShortcutsBridge.h"
#include "App/State/AppViewModel.h"
#include "UI/BrandFonts.h"

namespace quendrix::ui {

QString streamingHelp(StreamingMode mode) {
  switch (mode) {
    case StreamingMode::off: return "Words appear once at end-of-utterance. No live updates.";
    case StreamingMode::liveReplace:
      return "Partial words appear within ~300 ms; replaced with the final on release.";
    case StreamingMode::finalOnly:
      return "Decoder warms during recording but only the final transcript is typed.";
  }
  return {};
}

QString recordStartHelp(RecordStartBehavior behavior) {
  switch (behavior) {
    case RecordStartBehavior::appendAtCursor:
      return "Transcription inserts at the cursor; existing field text is preserved.";
    case RecordStartBehavior::replaceFieldContents:
      return "Field is cleared (Ctrl+A + \u232B) immediately before each transcription is typed.";
  }
  return {};
}

QComboBox* PushToTalkSection::addPickerRow(QVBoxLayout* stack, const QString& label, bool tagged) {
  auto* row = makeRow();
  QLabel* text = makeLabel(label, BrandFonts::body(12), Tone::primary);
  row->addWidget(text);
  if (tagged) {
    auto* tag = new ElidedLabel({}, BrandFonts::mono(10), Tone::tertiary);
    tags_.push_back(tag);
    row->addWidget(tag);
  }
  row->addStretch(1);
  auto* picker = new QComboBox(this);
  picker->setFont(BrandFonts::body(12));
  picker->setAccessibleName(label);
  picker->setMaximumWidth(kPickerMaxWidth);
  text->setBuddy(picker);
  row->addWidget(picker);
  stack->addLayout(row);
  return picker;
}

PushToTalkSection::PushToTalkSection(AppViewModel& viewModel, GlobalShortcuts& shortcuts,
                                     HotkeyShortcutsBridge* bridge, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel), bridge_(bridge) {
  auto* stack = makeStack(this, 6, 14, 10);
  stack->addWidget(makeSectionTitle("Push-to-talk"));

  auto* shortcutRow = makeRow();
  QLabel* shortcutLabel = makeLabel("Shortcut", BrandFonts::body(12), Tone::primary);
  shortcutRow->addWidget(shortcutLabel, 0, Qt::AlignTop);
  auto* tag = new ElidedLabel({}, BrandFonts::mono(10), Tone::tertiary);
  tags_.push_back(tag);
  shortcutRow->addWidget(tag, 0, Qt::AlignTop);
  shortcutRow->addStretch(1);
  recorder_ = new ShortcutRecorder(shortcuts, recorderName(), "Push-to-talk shortcut", this);
  recorder_->setObjectName("pushToTalkRecorder");
  shortcutLabel->setBuddy(recorder_->edit());
  recorder_->alignWithField(shortcutLabel);
  recorder_->alignWithField(tag);
  shortcutRow->addWidget(recorder_);
  stack->addLayout(shortcutRow);

  mode_ = addPickerRow(stack, "Mode", false);
  mode_->setObjectName("modePicker");
  for (HotkeyMode mode : allHotkeyModes()) mode_->addItem(qs(displayName(mode)), static_cast<int>(mode));

  streaming_ = addPickerRow(stack, "Streaming", true);
  streaming_->setObjectName("streamingPicker");
  for (StreamingMode mode : allStreamingModes()) streaming_->addItem(qs(displayName(mode)), static_cast<int>(mode));
  streamingHelp_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  streamingHelp_->setObjectName("streamingHelp");
  stack->addWidget(streamingHelp_);

  recordStart_ = addPickerRow(stack, "On record start", true);
  recordStart_->setObjectName("recordStartPicker");
  for (RecordStartBehavior behavior : allRecordStartBehaviors()) {
    recordStart_->addItem(qs(displayName(behavior)), static_cast<int>(behavior));
  }
  recordStartHelp_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  recordStartHelp_->setObjectName("recordStartHelp");
  stack->addWidget(recordStartHelp_);

  QObject::connect(mode_, &QComboBox::activated, this, [this](int index) {
    HotkeySettings settings = viewModel_.hotkeySettings();
    settings.mode = static_cast<HotkeyMode>(mode_->itemData(index).toInt());
    viewModel_.setHotkeySettings(settings);
  });
  QObject::connect(streaming_, &QComboBox::activated, this, [this](int index) {
    viewModel_.setStreamingMode(static_cast<StreamingMode>(streaming_->itemData(index).toInt()),
                                viewModel_.activeProfileID());
    refresh();  // a change that could not be stored shows the old value again
  });
  QObject::connect(recordStart_, &QComboBox::activated, this, [this](int index) {
    viewModel_.setRecordStartBehavior(static_cast<RecordStartBehavior>(recordStart_->itemData(index).toInt()),
                                      viewModel_.activeProfileID());
    refresh();
  });
  refresh();
}

ShortcutName PushToTalkSection::recorderName() {
  if (bridge_) return bridge_->dictationName(viewModel_.currentProfile());
  return ShortcutName(std::string(HotkeyShortcutsBridge::pushToTalk));
}

void PushToTalkSection::refresh() {
  const Profile profile = viewModel_.currentProfile();
  const bool several = viewModel_.profiles().size() >= 2;
  for (ElidedLabel* tag : tags_) {
    tag->setFullText("(" + QString::fromStdString(profile.name) + ")");
    tag->setVisible(several);
  }
  ShortcutName name = recorderName();
  if (name != recorder_->name()) recorder_->setName(std::move(name));
  auto select = [](QComboBox* picker, int value) {
    QSignalBlocker block(picker);
    picker->setCurrentIndex(picker->findData(value));
  };
  select(mode_, static_cast<int>(viewModel_.hotkeySettings().mode));
  select(streaming_, static_cast<int>(profile.streamingMode));
  select(recordStart_, static_cast<int>(profile.recordStartBehavior));
  streamingHelp_->setText(streamingHelp(profile.streamingMode));
  recordStartHelp_->setText(recordStartHelp(profile.recordStartBehavior));
}

}  // namespace quendrix::ui
