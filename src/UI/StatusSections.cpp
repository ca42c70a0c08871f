#include "UI/StatusSections.h"

#include <QClipboard>
#include <QGuiApplication>

#include "App/State/AppViewModel.h"
#include "QuendrixCore/Support/AppPaths.h"
#include "UI/BrandFonts.h"
#include "UI/ErrorTexts.h"

namespace quendrix::ui {

// Width of a section's content: the popover less 14 on each side.
constexpr int kContentWidth = 380 - 28;

HeaderSection::HeaderSection(AppViewModel& viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
  auto* stack = makeStack(this, 8, 14, 12);
  auto* titleRow = makeRow();
  QLabel* title = makeLabel("Quendrix", BrandFonts::display(18, QFont::Medium), Tone::strong);
  title->setObjectName("popoverTitle");
  titleRow->addWidget(title);
  titleRow->addStretch(1);
  stack->addLayout(titleRow);

  profileRow_ = new QWidget(this);
  auto* row = makeRow();
  profileRow_->setLayout(row);
  QLabel* caption = makeCaption("Profile", profileRow_);
  picker_ = new QComboBox(profileRow_);
  picker_->setObjectName("headerProfilePicker");
  picker_->setAccessibleName("Profile");
  picker_->setFont(BrandFonts::body(12));
  picker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
  picker_->setMaximumWidth(kPickerMaxWidth);
  caption->setBuddy(picker_);
  row->addWidget(caption);
  row->addStretch(1);
  row->addWidget(picker_);
  stack->addWidget(profileRow_);

  QObject::connect(picker_, &QComboBox::activated, this, [this](int index) {
    if (auto id = Uuid::parse(picker_->itemData(index).toString().toStdString())) viewModel_.setActiveProfile(*id);
  });
  refresh();
}

void HeaderSection::refresh() {
  const auto& profiles = viewModel_.profiles();
  profileRow_->setVisible(profiles.size() >= 2);
  QSignalBlocker block(picker_);
  bool same = picker_->count() == static_cast<int>(profiles.size());
  for (int i = 0; same && i < picker_->count(); ++i) {
    same = picker_->itemData(i, Qt::ToolTipRole).toString() == QString::fromStdString(profiles[i].name) &&
           picker_->itemData(i).toString() == QString::fromStdString(profiles[i].id.string());
  }
  if (!same) {
    picker_->clear();
    // Long names are cut short (arrow and padding take the rest of the
    // picker's width); the full name is the entry's tool tip.
    const int room = kPickerMaxWidth - 40;
    for (const Profile& profile : profiles) {
      const QString name = QString::fromStdString(profile.name);
      picker_->addItem(elided(name, picker_->font(), room), QString::fromStdString(profile.id.string()));
      picker_->setItemData(picker_->count() - 1, name, Qt::ToolTipRole);
    }
  }
  picker_->setCurrentIndex(picker_->findData(QString::fromStdString(viewModel_.activeProfileID().string())));
  const QString current = picker_->currentData(Qt::ToolTipRole).toString();
  picker_->setToolTip(current);
  picker_->setAccessibleDescription(current);
}

StatusSection::StatusSection(AppViewModel& viewModel, QWidget* parent) : QWidget(parent), viewModel_(viewModel) {
  auto* stack = makeStack(this, 4, 14, 10);
  stack->addWidget(makeSectionTitle("Status"));
  state_ = makeLabel({}, BrandFonts::body(13, QFont::Medium), Tone::primary);
  state_->setObjectName("statusState");
  state_->setWordWrap(true);
  stack->addWidget(state_);
  transcript_ = makeLabel({}, BrandFonts::body(12), Tone::secondary);
  transcript_->setObjectName("statusTranscript");
  transcript_->setWordWrap(true);
  stack->addWidget(transcript_);
  copy_ = makeButton("Copy text", BrandFonts::body(12, QFont::Medium), true, Tone::primary, this);
  copy_->setObjectName("statusCopyTranscript");
  copy_->setAccessibleName("Copy the transcript");
  auto* copyRow = makeRow();
  copyRow->addWidget(copy_);
  copyRow->addStretch(1);
  stack->addLayout(copyRow);
  QObject::connect(copy_, &QPushButton::clicked, this, [this] {
    QGuiApplication::clipboard()->setText(QString::fromStdString(viewModel_.lastTranscript()));
  });
  problems_ = makeWrappingLabel({}, BrandFonts::body(11), Tone::strong);
  problems_->setObjectName("statusSettingsProblems");
  stack->addWidget(problems_);
  refresh();
}

void StatusSection::refresh() {
  state_->setText(QString::fromStdString(viewModel_.dictationState().label()));
  const QString transcript = QString::fromStdString(viewModel_.lastTranscript());
  transcript_->setVisible(!transcript.isEmpty());
  transcript_->setText(firstLines(transcript, transcript_->font(), kContentWidth, 3));
  transcript_->setAccessibleDescription(transcript);
  // A dictation that failed after it was transcribed typed nothing (or not
  // all): the transcript is then the user's only copy of what was said. A
  // message that sends the user to the button always has it, also when the
  // same words were typed by an earlier dictation.
  const DictationState& state = viewModel_.dictationState();
  const bool namesTheButton =
      state.isError() && QString::fromStdString(state.message).contains("text from the Quendrix popover");
  copy_->setVisible(!transcript.isEmpty() && state.isError() &&
                    (namesTheButton || viewModel_.lastTranscript() != viewModel_.lastEmittedText()));
  // A switch that did not take says why beside itself (switchProblemText),
  // where the user is; here only the files.
  QStringList problems;
  for (const auto& problem : viewModel_.settingsProblems()) {
    if (problem.kind == SettingsProblem::Kind::switchNotStored ||
        problem.kind == SettingsProblem::Kind::loginItemRefused) {
      continue;
    }
    problems << settingsProblemText(problem);
  }
  problems_->setText(problems.join("\n\n"));
  problems_->setVisible(!problems.isEmpty());
}

QString switchProblemText(const AppViewModel& viewModel, SettingsProblem::Kind kind) {
  for (const auto& problem : viewModel.settingsProblems()) {
    if (problem.kind == kind) return settingsProblemText(problem);
  }
  return {};
}

QString debugLogDisplayPath() {
  const auto data = dataDirectory();
  if (!data) return "quendrix-debug.log";
  QString path = QString::fromStdString((*data / "quendrix-debug.log").string());
  if (const auto home = homeDirectory()) {
    const QString homeText = QString::fromStdString(home->string());
    if (!homeText.isEmpty() && path.startsWith(homeText + "/")) path = "~" + path.mid(homeText.size());
  }
  return path;
}

DiagnosticsSection::DiagnosticsSection(AppViewModel& viewModel, QWidget* parent)
    : QWidget(parent), viewModel_(viewModel) {
  auto* stack = makeStack(this, 6, 14, 10);
  stack->addWidget(makeSectionTitle("Diagnostics"));
  SwitchRow row = makeSwitchRow("Log dictation events", this);
  toggle_ = row.toggle;
  toggle_->setObjectName("logDictationEvents");
  stack->addWidget(row.row);
  note_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::strong);
  note_->setObjectName("diagnosticsSwitchNote");
  stack->addWidget(note_);
  help_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  help_->setObjectName("diagnosticsHelp");
  stack->addWidget(help_);
  QObject::connect(toggle_, &SwitchButton::switched, this,
                   [this](bool on) { viewModel_.setDictationDiagnostics(on); });
  refresh();
}

void DiagnosticsSection::refresh() {
  const bool on = viewModel_.dictationDiagnosticsEnabled();
  toggle_->showValue(on);
  const QString problem = switchProblemText(viewModel_, SettingsProblem::Kind::switchNotStored);
  note_->setText(problem);
  note_->setVisible(!problem.isEmpty());
  help_->setText(on ? "Logs transcription + injection trail to " + debugLogDisplayPath()
                    : QString("Disabled \u2014 no log file is written for dictation events"));
}

}  // namespace quendrix::ui
