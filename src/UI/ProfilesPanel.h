#pragma once
// The profiles panel: every profile with the active one marked, "Use" to
// switch, delete for all but the "Default" one (and never for the only
// profile), and a field to add a profile. Failures of the store are shown.
//
// Main thread only.

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "QuendrixCore/Profiles/Profile.h"
#include "UI/PopoverContext.h"
#include "UI/Widgets.h"

namespace quendrix::ui {

class ProfilesPanel : public PanelChrome {
  Q_OBJECT
 public:
  explicit ProfilesPanel(AppViewModel& viewModel, QWidget* parent = nullptr);
  void refresh();

  QLineEdit* nameField() const { return name_; }
  QPushButton* addButton() const { return add_; }
  QLabel* errorLabel() const { return error_; }
  // One row per profile, in order; each holds the objects "profileName",
  // "profileActiveTag", "profileUse" and "profileDelete" where shown.
  QList<QWidget*> rows() const;

 private:
  void addProfile();
  void rebuildRows();
  void showError(const QString& text);

  AppViewModel& viewModel_;
  std::vector<Profile> shownProfiles_;
  Uuid shownActive_;
  QVBoxLayout* rows_;
  QLineEdit* name_;
  QPushButton* add_;
  QLabel* error_;
};

}  // namespace quendrix::ui
