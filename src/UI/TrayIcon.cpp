#include "UI/TrayIcon.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QScreen>
#include <QTextDocument>

#include "App/Permissions/PermissionsCenter.h"
#include "App/State/AppViewModel.h"
#include "UI/PopoverPlacement.h"
#include "UI/PopoverView.h"

namespace quendrix::ui {

QString trayIconPath(DictationState::Kind state, Appearance panel) {
  const char* name = "idle";
  switch (state) {
    case DictationState::Kind::idle: name = "idle"; break;
    case DictationState::Kind::recording: name = "recording"; break;
    case DictationState::Kind::transcribing: name = "transcribing"; break;
    case DictationState::Kind::error: name = "error"; break;
  }
  return QString(":/quendrix/tray/%1-%2.svg").arg(name, panel == Appearance::dark ? "dark" : "light");
}

QString trayAccessibleLabel(const DictationState& state) {
  return "Quendrix \u2014 " + QString::fromStdString(state.label());
}

TrayPopover::TrayPopover(PopoverContext context, bool trayWanted) : context_(std::move(context)) {
  const bool tray = trayWanted && QSystemTrayIcon::isSystemTrayAvailable();
  popover_ = std::make_unique<PopoverView>(context_, tray ? PopoverView::Mode::popover : PopoverView::Mode::window);
  // The popover on screen counts as the application being active: the
  // permissions are probed when it opens and polled while it is open.
  QObject::connect(popover_.get(), &PopoverView::shown, this,
                   [this] { context_.permissions.setApplicationActive(true); });
  QObject::connect(popover_.get(), &PopoverView::hidden, this, [this] {
    context_.permissions.setApplicationActive(false);
    sinceHidden_.start();
  });
  if (tray) {
    menu_ = std::make_unique<QMenu>();
    QObject::connect(menu_->addAction("Open Quendrix"), &QAction::triggered, this, &TrayPopover::showPopover);
    QObject::connect(menu_->addAction("Quit Quendrix"), &QAction::triggered, this, [this] {
      if (context_.quit) {
        context_.quit();
      } else {
        QCoreApplication::quit();
      }
    });
    tray_ = std::make_unique<QSystemTrayIcon>();
    tray_->setContextMenu(menu_.get());
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger || why == QSystemTrayIcon::DoubleClick) togglePopover();
    });
    QObject::connect(tray_.get(), &QSystemTrayIcon::messageClicked, this, [this] {
      if (notificationClicked_) notificationClicked_();
    });
  }
  subscription_ = context_.viewModel.observe([this](AppViewModel::Property property) {
    if (property == AppViewModel::Property::dictationState) updateIcon();
  });
  QObject::connect(&Theme::instance(), &Theme::changed, this, &TrayPopover::updateIcon);
  updateIcon();
  if (tray_) tray_->show();
}

TrayPopover::~TrayPopover() = default;

void TrayPopover::showNotification(const QString& title, const QString& text, std::function<void()> clicked) {
  if (!tray_) return;
  notificationClicked_ = std::move(clicked);
  tray_->showMessage(title, text);
}

void TrayPopover::updateIcon() {
  const DictationState& state = context_.viewModel.dictationState();
  iconPath_ = trayIconPath(state.kind, Theme::instance().appearance());
  const QString label = trayAccessibleLabel(state);
  popover_->setWindowTitle(popover_->mode() == PopoverView::Mode::window ? "Quendrix" : label);
  if (!tray_) return;
  tray_->setIcon(QIcon(iconPath_));
  // An error message could look like markup to the tool tip: show it as written.
  tray_->setToolTip(Qt::mightBeRichText(label) ? "<qt>" + label.toHtmlEscaped() + "</qt>" : label);
}

void TrayPopover::showPopover() {
  if (popover_->mode() == PopoverView::Mode::window) {
    QScreen* screen = popover_->screen() ? popover_->screen() : QGuiApplication::primaryScreen();
    popover_->presentWindow(screen ? screen->availableGeometry() : QRect(QPoint(0, 0), kPopoverSize));
    return;
  }
  const QRect icon = tray_ ? tray_->geometry() : QRect();
  const QPoint cursor = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(icon.isValid() && !icon.isEmpty() ? icon.center() : cursor);
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect available = screen ? screen->availableGeometry() : QRect(QPoint(0, 0), kPopoverSize);
  popover_->present(placePopover(icon, cursor, available));
}

void TrayPopover::togglePopover() {
  if (popover_->isVisible()) {
    popover_->hide();
    return;
  }
  // The click on the icon first took the focus from the open popover, which
  // closed it: that click means "close", not "open again".
  if (sinceHidden_.isValid() && sinceHidden_.elapsed() < 250) return;
  showPopover();
}

}  // namespace quendrix::ui
