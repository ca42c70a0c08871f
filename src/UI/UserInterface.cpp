#include "UI/UserInterface.h"

#include <QCursor>
#include <QDesktopServices>
#include <QMenu>
#include <QUrl>

#include "App/AppContainer.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/Services/SoftwareUpdater.h"
#include "App/State/AppViewModel.h"

namespace quendrix::ui {

UserInterface::UserInterface(AppContainer& container) : container_(container) {
  QMenu& menu = tray_.menu();
  QAction* quit = menu.actions().isEmpty() ? nullptr : menu.actions().constFirst();
  stateAction_ = new QAction(&menu);
  profileAction_ = new QAction(&menu);
  stateAction_->setEnabled(false);
  profileAction_->setEnabled(false);
  menu.insertAction(quit, stateAction_);
  menu.insertAction(quit, profileAction_);
  menu.insertSeparator(quit);
  subscription_ = container_.viewModel().observe([this](AppViewModel::Property property) {
    using P = AppViewModel::Property;
    if (property == P::dictationState || property == P::activeProfileID || property == P::profiles) refresh();
  });
  refresh();
  container_.setUpdateNotification([this](const UpdateNotice& notice) {
    const QString page = QString::fromStdString(notice.releasePage);
    tray_.showMessage("Quendrix " + QString::fromStdString(notice.version) + " is available", page,
                      [page] { QDesktopServices::openUrl(QUrl(page)); });
  });
}

void UserInterface::refresh() {
  const AppViewModel& state = container_.viewModel();
  const QString label = QString::fromStdString(state.dictationState().label());
  stateAction_->setText(label);
  profileAction_->setText("Profile: " + QString::fromStdString(state.currentProfile().name));
  tray_.setToolTip("Quendrix \u2014 " + label);
}

void UserInterface::showPopover() {
  container_.permissions().refresh();
  tray_.menu().popup(QCursor::pos());
}

}  // namespace quendrix::ui
