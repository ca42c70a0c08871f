#include "UI/TrayIcon.h"

#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QScreen>
#include <QTextDocument>
#include <cstdint>
#include <cstring>
#include <optional>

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

namespace {

constexpr char kWatcherService[] = "org.kde.StatusNotifierWatcher";

bool statusNotifierHostRegistered() {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(kWatcherService)) return false;
  QDBusMessage get = QDBusMessage::createMethodCall(kWatcherService, "/StatusNotifierWatcher",
                                                    "org.freedesktop.DBus.Properties", "Get");
  get << QString(kWatcherService) << QString("IsStatusNotifierHostRegistered");
  const QDBusMessage reply = bus.call(get, QDBus::Block, 1000);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return false;
  return reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

xcb_connection_t* qtX11Connection() {
  auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
  return x11 ? x11->connection() : nullptr;
}

xcb_atom_t atomNamed(xcb_connection_t* connection, const char* name) {
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t atom = reply ? reply->atom : XCB_ATOM_NONE;
  free(reply);
  return atom;
}

// The XEmbed tray manager's window on the first screen, as the tray protocol
// names its selection; none without a manager.
xcb_window_t xembedTrayManager(xcb_connection_t* connection) {
  static const xcb_atom_t selection = atomNamed(connection, "_NET_SYSTEM_TRAY_S0");
  if (selection == XCB_ATOM_NONE) return XCB_NONE;
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
  const xcb_window_t window = owner ? owner->owner : XCB_NONE;
  free(owner);
  return window;
}

bool xembedTrayManagerRunning() {
  xcb_connection_t* connection = qtX11Connection();
  return connection && xembedTrayManager(connection) != XCB_NONE;
}

// The panel's appearance where an XEmbed tray says its colours
// (_NET_SYSTEM_TRAY_COLORS: its symbols' foreground first, 0..65535 per
// channel): a light foreground stands on a dark panel.
std::optional<Appearance> xembedPanelAppearance() {
  xcb_connection_t* connection = qtX11Connection();
  if (!connection) return std::nullopt;
  const xcb_window_t manager = xembedTrayManager(connection);
  static const xcb_atom_t colours = atomNamed(connection, "_NET_SYSTEM_TRAY_COLORS");
  if (manager == XCB_NONE || colours == XCB_ATOM_NONE) return std::nullopt;
  xcb_get_property_reply_t* reply = xcb_get_property_reply(
      connection, xcb_get_property(connection, 0, manager, colours, XCB_ATOM_CARDINAL, 0, 12), nullptr);
  std::optional<Appearance> panel;
  if (reply && reply->format == 32 && xcb_get_property_value_length(reply) >= 12) {
    const auto* rgb = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
    const double lightness = (0.299 * rgb[0] + 0.587 * rgb[1] + 0.114 * rgb[2]) / 65535.0;
    panel = lightness > 0.5 ? Appearance::dark : Appearance::light;
  }
  free(reply);
  return panel;
}

}  // namespace

bool trayHostPresent() { return statusNotifierHostRegistered() || xembedTrayManagerRunning(); }

TrayPopover::TrayPopover(PopoverContext context, bool trayWanted) : context_(std::move(context)) {
  const bool tray = trayWanted && trayHostPresent() && QSystemTrayIcon::isSystemTrayAvailable();
  popover_ = std::make_unique<PopoverView>(context_, tray ? PopoverView::Mode::popover : PopoverView::Mode::window);
  // The popover on screen counts as the application being active: the
  // permissions are probed when it opens and polled while it is open.
  QObject::connect(popover_.get(), &PopoverView::shown, this,
                   [this] { context_.permissions.setApplicationActive(true); });
  QObject::connect(popover_.get(), &PopoverView::hidden, this, [this] {
    context_.permissions.setApplicationActive(false);
    sinceHidden_.start();
  });
  subscription_ = context_.viewModel.observe([this](AppViewModel::Property property) {
    if (property == AppViewModel::Property::dictationState) updateIcon();
  });
  QObject::connect(&Theme::instance(), &Theme::changed, this, &TrayPopover::updateIcon);
  if (tray) {
    adoptTray();
  } else {
    updateIcon();
    if (trayWanted) {
      // The panel may come later (at login, or restarted): look for it every
      // second (a bus call and an X round trip), and at once when a
      // StatusNotifierWatcher registers.
      trayWatch_.setInterval(1000);
      QObject::connect(&trayWatch_, &QTimer::timeout, this, &TrayPopover::checkForTray);
      trayWatch_.start();
      QDBusConnection bus = QDBusConnection::sessionBus();
      if (bus.isConnected()) {
        watcherWatch_ = std::make_unique<QDBusServiceWatcher>(kWatcherService, bus,
                                                              QDBusServiceWatcher::WatchForRegistration);
        QObject::connect(watcherWatch_.get(), &QDBusServiceWatcher::serviceRegistered, this,
                         [this] { QTimer::singleShot(200, this, &TrayPopover::checkForTray); });
      }
    }
  }
  windowFallback_.setSingleShot(true);
  QObject::connect(&windowFallback_, &QTimer::timeout, this, [this] {
    if (!tray_) showPopover();
  });
}

TrayPopover::~TrayPopover() = default;

void TrayPopover::openWindowUnlessTrayAppears(std::chrono::milliseconds wait) {
  if (tray_) return;
  if (wait.count() <= 0) {
    showPopover();
    return;
  }
  windowFallback_.start(wait);
}

void TrayPopover::checkForTray() {
  if (tray_ || !trayHostPresent() || !QSystemTrayIcon::isSystemTrayAvailable()) return;
  trayWatch_.stop();
  windowFallback_.stop();
  watcherWatch_.reset();
  popover_->setMode(PopoverView::Mode::popover);
  sinceHidden_.invalidate();  // not closed by a click: the first click on the icon opens it
  adoptTray();
  Q_EMIT trayAppeared();
}

void TrayPopover::adoptTray() {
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
  updateIcon();
  tray_->show();
}

void TrayPopover::showNotification(const QString& title, const QString& text, std::function<void()> clicked) {
  if (!tray_) return;
  notificationClicked_ = std::move(clicked);
  tray_->showMessage(title, text);
}

void TrayPopover::updateIcon() {
  const DictationState& state = context_.viewModel.dictationState();
  // The panel's own colours where the tray says them, else the desktop's
  // appearance (the icons' halo keeps them readable either way).
  const std::optional<Appearance> panel = tray_ ? xembedPanelAppearance() : std::nullopt;
  iconPath_ = trayIconPath(state.kind, panel.value_or(Theme::instance().appearance()));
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
