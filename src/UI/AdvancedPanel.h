#pragma once
// The advanced panel: exports the settings (profiles, rephrase settings
// without any key, hotkey mode) to a file and imports such a file after the
// user has confirmed what will change. Failures are shown with their texts.
//
// Main thread only.

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <memory>

#include "QuendrixCore/SettingsExportImport/SettingsBundle.h"
#include "UI/PopoverContext.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

// The confirmation's informative text: what the import will merge and change.
QString importConfirmationText(const SettingsImportResult& result, const RephraseSettings& currentRephrase,
                               HotkeyMode currentMode);
// The rephrase settings after an import: provider only when the file names a
// known one, Anthropic's model only when the file has one.
RephraseSettings importedRephraseSettings(const SettingsLLMBundle& llm, RephraseSettings current);

// The dialogs SettingsDialogs::standard() runs, made but not yet shown: the
// file dialog of the export or the import, and the import's confirmation
// (its "Import" button is named "confirmImport").
std::unique_ptr<QFileDialog> makeSettingsFileDialog(QWidget* parent, bool exporting);
std::unique_ptr<QMessageBox> makeImportConfirmation(QWidget* parent, const QString& text, const QString& informative);

class AdvancedPanel : public PanelChrome {
  Q_OBJECT
 public:
  AdvancedPanel(AppViewModel& viewModel, SettingsDialogs dialogs, QWidget* parent = nullptr);

  QPushButton* exportButton() const { return export_; }
  QPushButton* importButton() const { return import_; }
  QLabel* resultLine() const { return result_; }

  void runExport();
  void runImport();

 private:
  void setResult(const QString& text);
  struct Applied {
    bool saved;    // false: the profiles file could not be written and nothing was imported
    QString note;  // what went wrong, empty when nothing did
  };
  Applied apply(const SettingsImportResult& result);

  AppViewModel& viewModel_;
  SettingsDialogs dialogs_;
  QPushButton* export_;
  QPushButton* import_;
  QLabel* result_;
};

}  // namespace quendrix::ui
