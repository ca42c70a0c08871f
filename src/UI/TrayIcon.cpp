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
  QObject::connect(&icon_, &QSystemTrayIcon::messageClicked, this, [this] {
    if (messageClicked_) messageClicked_();
  });
  icon_.show();
}

void TrayIcon::showMessage(const QString& title, const QString& text, std::function<void()> clicked) {
  messageClicked_ = std::move(clicked);
  icon_.showMessage(title, text);
}

bool TrayIcon::isSystemTrayAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

}  // namespace quendrix::ui
