#pragma once
// The application's presence in the desktop's system tray.

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>

namespace quendrix::ui {

class TrayIcon : public QObject {
  Q_OBJECT
 public:
  explicit TrayIcon(QObject* parent = nullptr);
  bool isSystemTrayAvailable() const;
  // The context menu; its last item is Quit.
  QMenu& menu() { return menu_; }
  void setToolTip(const QString& text) { icon_.setToolTip(text); }
  // A notification from the tray; `clicked` runs when the user clicks it.
  void showMessage(const QString& title, const QString& text, std::function<void()> clicked);

 private:
  QMenu menu_;  // a top-level widget: it cannot take the tray icon as parent
  QSystemTrayIcon icon_;
  std::function<void()> messageClicked_;
};

}  // namespace quendrix::ui
