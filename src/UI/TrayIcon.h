#pragma once
// The application's presence on the desktop: a tray icon that follows the
// dictation state and opens the popover under it, or, with no tray at all,
// the popover as an ordinary window.
//
// Main thread only.

#include <QDBusServiceWatcher>
#include <QElapsedTimer>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

#include "App/State/DictationState.h"
#include "QuendrixCore/Support/ObserverList.h"
#include "UI/PopoverContext.h"
#include "UI/Theme.h"

namespace quendrix::ui {

class PopoverView;

// The icon of a state for a panel of the given appearance: a dark glyph for a
// light panel, a light one for a dark panel. The panel's appearance comes
// from the tray where it says its colours (XEmbed's _NET_SYSTEM_TRAY_COLORS),
// else from the desktop's appearance, which need not match the panel: each
// glyph has a halo of the opposite grey, so it reads on either. Resource
// paths under ":/quendrix/tray".
QString trayIconPath(DictationState::Kind state, Appearance panel);
// "Quendrix — " followed by the state's label.
QString trayAccessibleLabel(const DictationState& state);

// Whether a tray host runs now: a StatusNotifierWatcher on the session bus
// with a host registered, or an XEmbed tray manager owning its selection on
// the X display. Asked without Qt's tray classes, which keep their first
// answer about the bus for the whole run: asking them before the panel is up
// would keep the application from ever using the bus tray.
bool trayHostPresent();

class TrayPopover : public QObject {
  Q_OBJECT
 public:
  // `trayWanted` false forces the window mode (for tools). Without a tray
  // host yet, the popover starts as a window and the tray is watched for: when
  // one appears the icon is shown and the window becomes the popover.
  explicit TrayPopover(PopoverContext context, bool trayWanted = true);
  ~TrayPopover() override;

  // At start the panel may not be ready yet (an autostarted application often
  // starts before it): the window opens only when no tray has appeared
  // within `wait`.
  void openWindowUnlessTrayAppears(std::chrono::milliseconds wait);

  // Opens the popover (placed at the tray icon or the cursor) or the window.
  void showPopover();
  // Opens it when closed, closes it when open.
  void togglePopover();

  // A notification from the tray; `clicked` runs when the user clicks it.
  // Without a tray nothing is shown.
  void showNotification(const QString& title, const QString& text, std::function<void()> clicked);

  bool hasTray() const { return tray_ != nullptr; }
  QSystemTrayIcon* tray() const { return tray_.get(); }
  PopoverView* popover() const { return popover_.get(); }
  // The resource path of the icon shown now.
  const QString& currentIconPath() const { return iconPath_; }

 Q_SIGNALS:
  // The tray came after the start: the icon is shown, the window hidden.
  void trayAppeared();

 private:
  void updateIcon();
  // Shows the icon and makes the window the popover, once a tray host runs.
  void checkForTray();
  void adoptTray();

  PopoverContext context_;
  std::unique_ptr<PopoverView> popover_;
  std::unique_ptr<QMenu> menu_;  // a top-level widget: it cannot take the tray icon as parent
  std::unique_ptr<QSystemTrayIcon> tray_;
  QString iconPath_;
  QElapsedTimer sinceHidden_;
  std::function<void()> notificationClicked_;
  QTimer trayWatch_;
  QTimer windowFallback_;
  std::unique_ptr<QDBusServiceWatcher> watcherWatch_;
  Subscription subscription_;
};

}  // namespace quendrix::ui
