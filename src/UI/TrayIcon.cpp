#include "UI/TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>

namespace quendrix::ui {

TrayIcon::TrayIcon(QObject* parent) : QObject(parent) {
  icon_.setIcon(QIcon::fromTheme("audio-input-microphone", QIcon(":/quendrix/icon.svg")));
  icon_.setToolTip("Quendrix");
  auto* menu = new QMenu();
  QObject::connect(menu->addAction("Quit Quendrix"), &QAction::triggered, qApp, &QApplication::quit);
  icon_.setContextMenu(menu);
  icon_.show();
}

bool TrayIcon::isSystemTrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace quendrix::ui
