#pragma once
// The dictionary of the active profile: its entries with a remove button
// each, a row to add one, and the error of the last add.
//
// Main thread only.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QWidget>

#include "QuendrixCore/Dictionary/DictionaryEntry.h"
#include "UI/PopoverContext.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

class DictionarySection : public QWidget {
  Q_OBJECT
 public:
  explicit DictionarySection(AppViewModel& viewModel, QWidget* parent = nullptr);
  void refresh();

  QLineEdit* patternField() const { return pattern_; }
  QLineEdit* replacementField() const { return replacement_; }
  QPushButton* addButton() const { return add_; }
  QLabel* errorLabel() const { return error_; }
  QLabel* countLabel() const { return count_; }
  ElidedLabel* profileTag() const { return tag_; }
  QLabel* hint() const { return hint_; }
  QScrollArea* list() const { return list_; }
  // The remove buttons, in the order of the entries.
  QList<QPushButton*> removeButtons() const;

 private:
  void addEntry();
  void rebuildEntries();

  AppViewModel& viewModel_;
  std::vector<DictionaryEntry> shown_;
  ElidedLabel* tag_;
  QLabel* count_;
  QScrollArea* list_;
  QWidget* listContent_;
  QVBoxLayout* rows_;
  QLabel* hint_;
  QLineEdit* pattern_;
  QLineEdit* replacement_;
  QPushButton* add_;
  QLabel* error_;
};

// Whitespace other than line breaks trimmed from both ends.
QString trimSpacesKeepingNewlines(const QString& text);

}  // namespace quendrix::ui
