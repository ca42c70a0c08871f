// The appearance follows the desktop's colour scheme, read from a settings
// portal on a private session bus started here, and switches when the portal
// announces a change.

#include <gtest/gtest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QTest>

#include "DesktopSession.h"
#include "UI/Theme.h"
#include "UiTestSupport.h"

namespace quendrix::ui {

// The part of org.freedesktop.portal.Settings the watcher uses.
class FakeSettingsPortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
 public:
  uint colorScheme = 1;
  int reads = 0;

 public Q_SLOTS:
  QDBusVariant Read(const QString& nameSpace, const QString& key) {
    ++reads;
    if (nameSpace != "org.freedesktop.appearance" || key != "color-scheme") return QDBusVariant(QVariant(0u));
    // Older portals wrap the value twice.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(colorScheme))));
  }
};

namespace {

constexpr char kPath[] = "/org/freedesktop/portal/desktop";

TEST(ThemePortal, FollowsTheDesktopsColourSchemeLive) {
  testing::DesktopSession desktop({.display = false, .sessionBus = true});
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  desktop.exportToThisProcess();
  testing::uiApplication();

  QDBusConnection portalBus = QDBusConnection::connectToBus(QString::fromStdString(desktop.busAddress()), "portal");
  ASSERT_TRUE(portalBus.isConnected());
  FakeSettingsPortal portal;
  ASSERT_TRUE(portalBus.registerObject(kPath, &portal, QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(portalBus.registerService("org.freedesktop.portal.Desktop"));

  Theme& theme = Theme::instance();
  theme.setAppearance(Appearance::light);
  AppearanceWatcher watcher;
  ASSERT_TRUE(QTest::qWaitFor([&] { return watcher.portalAnswered(); }, 5000));
  EXPECT_EQ(portal.reads, 1);
  EXPECT_EQ(theme.appearance(), Appearance::dark);
  EXPECT_EQ(theme.color(Tokens::surfaceSunken), Ink::grey(9));

  const struct {
    const char* nameSpace;
    const char* key;
    uint value;
    Appearance expected;
  } changes[] = {
      {"org.freedesktop.appearance", "color-scheme", 2, Appearance::light},
      {"org.freedesktop.appearance", "accent-color", 1, Appearance::light},  // another key changes nothing
      {"org.freedesktop.appearance", "color-scheme", 1, Appearance::dark},
      {"org.freedesktop.appearance", "color-scheme", 0, Appearance::light},
  };
  for (const auto& c : changes) {
    int notified = 0;
    auto connection = QObject::connect(&theme, &Theme::changed, [&] { ++notified; });
    QDBusMessage signal = QDBusMessage::createSignal(kPath, "org.freedesktop.portal.Settings", "SettingChanged");
    signal << QString(c.nameSpace) << QString(c.key) << QVariant::fromValue(QDBusVariant(QVariant(c.value)));
    ASSERT_TRUE(portalBus.send(signal));
    QTest::qWait(150);
    EXPECT_EQ(theme.appearance(), c.expected) << c.key << "=" << c.value;
    QObject::disconnect(connection);
  }
  EXPECT_EQ(theme.color(Tokens::surfaceSunken), Ink::grey(2));
  QDBusConnection::disconnectFromBus("portal");
}

}  // namespace
}  // namespace quendrix::ui

#include "ThemePortalTest.moc"
