#include "UI/Theme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <array>

namespace quendrix::ui {
namespace {

constexpr char kPortalService[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettingsInterface[] = "org.freedesktop.portal.Settings";
constexpr char kAppearanceNamespace[] = "org.freedesktop.appearance";
constexpr char kColorSchemeKey[] = "color-scheme";

// The portal wraps the value in one or two variants depending on its version.
int colorSchemeFrom(QVariant value) {
  while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>()) {
    value = value.value<QDBusVariant>().variant();
  }
  bool ok = false;
  const int scheme = value.toInt(&ok);
  return ok ? scheme : 0;
}

}  // namespace

Appearance appearanceFromColorScheme(int colorScheme) {
  return colorScheme == 1 ? Appearance::dark : Appearance::light;
}

QColor Ink::grey(int index) {
  static constexpr std::array<double, 13> kWhite{1.0,   0.98,  0.945, 0.886, 0.792, 0.643, 0.529,
                                                 0.416, 0.302, 0.212, 0.133, 0.055, 0.0};
  const double white = kWhite.at(static_cast<std::size_t>(index));
  return QColor::fromRgbF(white, white, white, 1.0);
}

Theme& Theme::instance() {
  static Theme* theme = new Theme;  // lives for the process, like the colours it hands out
  return *theme;
}

void Theme::setAppearance(Appearance appearance) {
  if (appearance == appearance_) return;
  appearance_ = appearance;
  Q_EMIT changed();
}

QPalette Theme::palette() const {
  QPalette p;
  const QColor raised = color(Tokens::surfaceRaised);
  const QColor primary = color(Tokens::textPrimary);
  for (auto group : {QPalette::Active, QPalette::Inactive}) {
    p.setColor(group, QPalette::Window, raised);
    p.setColor(group, QPalette::Base, color(Tokens::surfaceRaised));
    p.setColor(group, QPalette::AlternateBase, color(Tokens::surfaceSunken));
    p.setColor(group, QPalette::WindowText, primary);
    p.setColor(group, QPalette::Text, primary);
    p.setColor(group, QPalette::ButtonText, primary);
    p.setColor(group, QPalette::Button, color(Tokens::surfaceSunken));
    p.setColor(group, QPalette::PlaceholderText, color(Tokens::textTertiary));
    p.setColor(group, QPalette::Highlight, color(Tokens::accentPrimary));
    p.setColor(group, QPalette::HighlightedText, color(Tokens::accentOn));
    p.setColor(group, QPalette::ToolTipBase, color(Tokens::surfaceSunken));
    p.setColor(group, QPalette::ToolTipText, primary);
    p.setColor(group, QPalette::Mid, color(Tokens::borderHairline));
    p.setColor(group, QPalette::Dark, color(Tokens::borderStrong));
    p.setColor(group, QPalette::Light, raised);
    p.setColor(group, QPalette::Midlight, raised);
    p.setColor(group, QPalette::Shadow, color(Tokens::borderStrong));
  }
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, color(Tokens::textDisabled));
  }
  p.setColor(QPalette::Disabled, QPalette::Window, raised);
  p.setColor(QPalette::Disabled, QPalette::Base, raised);
  p.setColor(QPalette::Disabled, QPalette::Button, color(Tokens::surfaceSunken));
  return p;
}

AppearanceWatcher::AppearanceWatcher(QObject* parent) : QObject(parent) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  bus.connect(kPortalService, kPortalPath, kSettingsInterface, "SettingChanged", this,
              SLOT(settingChanged(QDBusMessage)));
  QDBusMessage read = QDBusMessage::createMethodCall(kPortalService, kPortalPath, kSettingsInterface, "Read");
  read << QString(kAppearanceNamespace) << QString(kColorSchemeKey);
  // Asynchronous, so a missing or hung portal never holds up the start.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(read, 2000), this);
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* call) {
    call->deleteLater();
    const QDBusMessage reply = call->reply();
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
    answered_ = true;
    Theme::instance().setAppearance(appearanceFromColorScheme(colorSchemeFrom(reply.arguments().first())));
  });
}

void AppearanceWatcher::settingChanged(const QDBusMessage& message) {
  const QList<QVariant> arguments = message.arguments();
  if (arguments.size() != 3) return;
  if (arguments[0].toString() != kAppearanceNamespace || arguments[1].toString() != kColorSchemeKey) return;
  Theme::instance().setAppearance(appearanceFromColorScheme(colorSchemeFrom(arguments[2])));
}

}  // namespace quendrix::ui
