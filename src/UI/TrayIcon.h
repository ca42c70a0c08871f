#pragma once
// The application's presence in the desktop's system tray.

#include <QObject>
#include <QSystemTrayIcon>

namespace quendrix::ui {

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QObject* parent = nullptr);
  bool isSystemTrayAvailable() const;

 private:
  QSystemTrayIcon icon_;
};

}  // namespace quendrix::ui
