#pragma once
// The header (title and profile picker), status and diagnostics sections of
// the popover.
//
// Main thread only.

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "App/State/AppViewModel.h"
#include "QuendrixCore/Support/ObserverList.h"
#include "UI/PopoverContext.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

class HeaderSection : public QWidget {
  Q_OBJECT
 public:
  HeaderSection(AppViewModel& viewModel, QWidget* parent = nullptr);
  void refresh();
  QComboBox* profilePicker() const { return picker_; }
  QWidget* profileRow() const { return profileRow_; }

 private:
  AppViewModel& viewModel_;
  QWidget* profileRow_;
  QComboBox* picker_;
};

class StatusSection : public QWidget {
  Q_OBJECT
 public:
  StatusSection(AppViewModel& viewModel, QWidget* parent = nullptr);
  void refresh();
  QLabel* stateLabel() const { return state_; }
  QLabel* transcriptLabel() const { return transcript_; }
  // Shown while the last dictation failed with its transcript untyped:
  // copies the whole transcript to the clipboard.
  QPushButton* copyTranscriptButton() const { return copy_; }
  // What must be said about the settings (an unreadable file, a switch that
  // could not be stored), a paragraph each; hidden when nothing.
  QLabel* settingsProblemsLabel() const { return problems_; }

 private:
  AppViewModel& viewModel_;
  QLabel* state_;
  QLabel* transcript_;
  QPushButton* copy_;
  QLabel* problems_;
};

// Why the last change of a switch did not take (`kind` is switchNotStored or
// loginItemRefused), or nothing.
QString switchProblemText(const AppViewModel& viewModel, SettingsProblem::Kind kind);

// "~/.local/share/Quendrix/quendrix-debug.log" style: the debug log's place
// with the home folder written as "~".
QString debugLogDisplayPath();

class DiagnosticsSection : public QWidget {
  Q_OBJECT
 public:
  DiagnosticsSection(AppViewModel& viewModel, QWidget* parent = nullptr);
  void refresh();
  SwitchButton* toggle() const { return toggle_; }
  QLabel* help() const { return help_; }

 private:
  AppViewModel& viewModel_;
  SwitchButton* toggle_;
  QLabel* note_;  // why the switch did not take
  QLabel* help_;
};

}  // namespace quendrix::ui
