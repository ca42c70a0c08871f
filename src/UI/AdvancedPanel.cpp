#include "UI/AdvancedPanel.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QTimer>
#include <chrono>

#include "App/State/AppViewModel.h"
#include "QuendrixCore/SettingsExportImport/SettingsExporter.h"
#include "QuendrixCore/SettingsExportImport/SettingsImporter.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "UI/BrandFonts.h"
#include "UI/ErrorTexts.h"

namespace quendrix::ui {

namespace {

// Where the next file dialog opens: the folder of the last file chosen, at
// first the home folder (never the process's working folder).
QString& settingsFolder() {
  static QString folder = QDir::homePath();
  return folder;
}

}  // namespace

std::unique_ptr<QFileDialog> makeSettingsFileDialog(QWidget* parent, bool exporting) {
  auto dialog = std::make_unique<QFileDialog>(parent, exporting ? "Export Settings" : "Import Settings");
  followAppearance(dialog.get());
  dialog->setDirectory(settingsFolder());
  dialog->setNameFilter("JSON (*.json)");
  if (exporting) {
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setDefaultSuffix("json");
    dialog->selectFile("quendrix-settings.json");
    dialog->setLabelText(QFileDialog::Accept, "Export");
  } else {
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setFileMode(QFileDialog::ExistingFile);
  }
  return dialog;
}

std::unique_ptr<QMessageBox> makeImportConfirmation(QWidget* parent, const QString& text, const QString& informative) {
  auto box = std::make_unique<QMessageBox>(parent);
  followAppearance(box.get());
  box->setTextFormat(Qt::PlainText);
  box->setText(text);
  box->setInformativeText(informative);
  // Profile names come from the file: never interpreted as markup.
  if (auto* label = box->findChild<QLabel*>("qt_msgbox_informativelabel")) label->setTextFormat(Qt::PlainText);
  QPushButton* import = box->addButton("Import", QMessageBox::AcceptRole);
  import->setObjectName("confirmImport");
  box->addButton("Cancel", QMessageBox::RejectRole);
  box->setDefaultButton(import);
  return box;
}

SettingsDialogs SettingsDialogs::standard() {
  SettingsDialogs dialogs;
  auto chooseFile = [](QWidget* parent, bool exporting) {
    auto dialog = makeSettingsFileDialog(parent, exporting);
    if (dialog->exec() != QDialog::Accepted || dialog->selectedFiles().isEmpty()) return QString();
    const QString file = dialog->selectedFiles().first();
    settingsFolder() = QFileInfo(file).absolutePath();
    return file;
  };
  dialogs.chooseExportFile = [chooseFile](QWidget* parent) { return chooseFile(parent, true); };
  dialogs.chooseImportFile = [chooseFile](QWidget* parent) { return chooseFile(parent, false); };
  dialogs.confirmImport = [](QWidget* parent, const QString& text, const QString& informative) {
    auto box = makeImportConfirmation(parent, text, informative);
    box->exec();
    return box->clickedButton() == box->findChild<QPushButton*>("confirmImport");
  };
  return dialogs;
}

RephraseSettings importedRephraseSettings(const SettingsLLMBundle& llm, RephraseSettings current) {
  if (auto provider = llmProviderIDFromRawValue(llm.provider)) current.provider = *provider;
  current.defaultPrompt = llm.defaultPrompt;
  current.openAIModel = llm.openAIModel;
  current.groqModel = llm.groqModel;
  if (!llm.anthropicModel.empty()) current.anthropicModel = llm.anthropicModel;
  return current;
}

QString importConfirmationText(const SettingsImportResult& result, const RephraseSettings& currentRephrase,
                               HotkeyMode currentMode) {
  const SettingsImportPlan& plan = result.plan;
  QStringList lines;
  lines << QString::number(plan.newProfiles.size()) + " profile(s) will be merged.";
  if (!plan.renamedProfiles.empty()) {
    QStringList pairs;
    for (const ProfileRename& rename : plan.renamedProfiles) {
      pairs << QString::fromStdString(rename.original) + " \u2192 " + QString::fromStdString(rename.renamed);
    }
    lines << "Name conflicts will be renamed: " + pairs.join(", ");
  }
  lines << QString::number(plan.newDictionaryEntries) + " new dictionary entr" +
               (plan.newDictionaryEntries == 1 ? "y" : "ies") + ", " +
               QString::number(plan.skippedDictionaryDuplicates) + " duplicate(s) skipped.";
  // What the import replaces besides the profiles.
  const RephraseSettings next = importedRephraseSettings(result.llm, currentRephrase);
  if (next.provider != currentRephrase.provider) {
    lines << "Rephrase provider: " + qs(displayName(currentRephrase.provider)) + " \u2192 " +
                 qs(displayName(next.provider));
  }
  auto model = [&](const char* who, const std::string& before, const std::string& after) {
    if (before != after) {
      lines << QString(who) + " model: " + QString::fromStdString(before.empty() ? "(default)" : before) +
                   " \u2192 " + QString::fromStdString(after.empty() ? "(default)" : after);
    }
  };
  model("Groq", currentRephrase.groqModel, next.groqModel);
  model("OpenAI", currentRephrase.openAIModel, next.openAIModel);
  model("Anthropic", currentRephrase.anthropicModel, next.anthropicModel);
  if (next.defaultPrompt != currentRephrase.defaultPrompt) lines << "The default rephrase prompt will be replaced.";
  if (result.hotkeys.mode != currentMode) {
    lines << "Hotkey mode: " + qs(displayName(currentMode)) + " \u2192 " + qs(displayName(result.hotkeys.mode));
  }
  lines << "API keys are NOT included in the export. Re-enter them after import.";
  return lines.join("\n");
}

AdvancedPanel::AdvancedPanel(AppViewModel& viewModel, SettingsDialogs dialogs, QWidget* parent)
    : PanelChrome(parent), viewModel_(viewModel), dialogs_(std::move(dialogs)) {
  setObjectName("advancedPanel");
  QVBoxLayout* stack = this->stack();
  stack->addWidget(makePanelHeaderRow("Advanced", "Move your settings between machines \u2014 without your API keys."));
  auto* row = makeRow(8);
  export_ = makeButton("Export\u2026", BrandFonts::body(11, QFont::Medium), false);
  export_->setObjectName("settingsExport");
  export_->setAccessibleName("Export settings");
  import_ = makeButton("Import\u2026", BrandFonts::body(11, QFont::Medium), false);
  import_->setObjectName("settingsImport");
  import_->setAccessibleName("Import settings");
  row->addWidget(export_);
  row->addWidget(import_);
  row->addStretch(1);
  stack->addLayout(row);
  stack->addWidget(makeWrappingLabel("Exports never include API keys. Re-enter them on the new machine.",
                                     BrandFonts::body(10), Tone::secondary));
  result_ = makeWrappingLabel({}, BrandFonts::body(10), Tone::secondary);
  result_->setObjectName("settingsResult");
  result_->hide();
  stack->addWidget(result_);
  QObject::connect(export_, &QPushButton::clicked, this, &AdvancedPanel::runExport);
  QObject::connect(import_, &QPushButton::clicked, this, &AdvancedPanel::runImport);
}

void AdvancedPanel::setResult(const QString& text) {
  result_->setText(text);
  result_->show();
}

void AdvancedPanel::runExport() {
  const QString file = dialogs_.chooseExportFile(window());
  if (file.isEmpty()) return;
  const SettingsBundle bundle = SettingsExporter::makeBundle(
      viewModel_.profiles(), {}, SettingsLLMBundle::from(viewModel_.rephraseSettings()),
      SettingsHotkeysBundle{viewModel_.hotkeySettings().mode}, SettingsBundle::defaultReadme,
      std::chrono::system_clock::now());
  auto encoded = SettingsExporter::encode(bundle);
  if (!encoded) {
    setResult("Export failed: " + QString::fromStdString(encoded.error()));
    return;
  }
  auto written = writeFileAtomically(file.toStdString(), *encoded, 0600);
  if (!written) {
    setResult("Export failed: " + QString::fromStdString(written.error()));
    return;
  }
  setResult("Exported.");
}

void AdvancedPanel::runImport() {
  const QString file = dialogs_.chooseImportFile(window());
  if (file.isEmpty()) return;
  auto bytes = readWholeFile(file.toStdString(), SettingsImporter::kMaxFileBytes + 1);
  if (!bytes) {
    setResult("Import failed: " + QString::fromStdString(bytes.error()));
    return;
  }
  auto bundle = SettingsImporter::decode(*bytes);
  if (!bundle) {
    setResult(QString::fromStdString(bundle.error().userFacingMessage()));
    return;
  }
  SettingsImportResult result = SettingsImporter::merge(*bundle, viewModel_.profiles(), viewModel_.dictionaryEntries(),
                                                        viewModel_.activeProfileID());
  // The confirmation comes as a step of its own, after the file dialog has gone.
  QTimer::singleShot(0, this, [this, result = std::move(result)] {
    const QString informative =
        importConfirmationText(result, viewModel_.rephraseSettings(), viewModel_.hotkeySettings().mode);
    if (!dialogs_.confirmImport(window(), "Import these settings?", informative)) return;
    const Applied applied = apply(result);
    if (!applied.saved) {
      setResult(applied.note);
      return;
    }
    QString message = "Imported " + QString::number(result.plan.newProfiles.size()) + " profiles, " +
                      QString::number(result.plan.newDictionaryEntries) + " new dictionary entries.";
    if (!applied.note.isEmpty()) message += " " + applied.note;
    setResult(message);
  });
}

AdvancedPanel::Applied AdvancedPanel::apply(const SettingsImportResult& result) {
  ProfileStore& store = viewModel_.profileStore();
  store.replaceAll(result.profiles, result.activeProfileID);
  QString problem;
  if (auto set = store.setDictionary(result.activeProfileID, result.dictionary); !set) {
    problem = "The dictionary was not merged: " + storeErrorText(set.error());
  }
  if (auto saved = store.save(); !saved) {
    // The store went back to what its file holds: nothing was imported.
    viewModel_.reloadFromProfileStore();
    return {false, "Import failed: the profiles could not be saved: " + storeErrorText(saved.error())};
  }
  viewModel_.reloadFromProfileStore();
  viewModel_.setRephraseSettings(importedRephraseSettings(result.llm, viewModel_.rephraseSettings()));
  HotkeySettings hotkeys = viewModel_.hotkeySettings();
  hotkeys.mode = result.hotkeys.mode;
  viewModel_.setHotkeySettings(hotkeys);
  return {true, problem};
}

}  // namespace quendrix::ui
