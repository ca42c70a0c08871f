#include "UI/TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QIcon>

namespace quendrix::ui {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  icon_.setIcon(QIcon(":/quendrix/icon.svg"));
  icon_.setToolTip("Quendrix");
  QObject::connect(menu_.addAction("Quit Quendrix"), &QAction::triggered, qApp, &QApplication::quit);
  icon_.setContextMenu(&menu_);
  icon_.show();
}

bool TrayIcon::isSystemTrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace quendrix::ui
