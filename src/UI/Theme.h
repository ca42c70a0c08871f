#pragma once
// The application's colours: thirteen greys and the semantic tokens built
// from them, each a pair of greys for the light and the dark appearance. The
// appearance follows the desktop's colour scheme (AppearanceWatcher) and
// switches live; views re-read their tokens when Theme::changed() fires.
//
// Main thread only.

#include <QColor>
#include <QObject>
#include <QDBusMessage>
#include <QPalette>

namespace quendrix::ui {

enum class Appearance { light, dark };

// The desktop's colour-scheme value (org.freedesktop.appearance color-scheme):
// 1 is dark, anything else (0 no preference, 2 light, unknown) is light.
Appearance appearanceFromColorScheme(int colorScheme);

namespace Ink {
// White levels: _0 is white, _12 black.
QColor grey(int index);  // 0..12
}  // namespace Ink

// A token: the grey drawn in each appearance.
struct Token {
  int light;
  int dark;
  QColor resolve(Appearance appearance) const { return Ink::grey(appearance == Appearance::dark ? dark : light); }
};

namespace Tokens {
inline constexpr Token surfacePage{1, 11};
inline constexpr Token surfaceRaised{0, 10};
inline constexpr Token surfaceSunken{2, 9};
inline constexpr Token textPrimary{10, 1};
inline constexpr Token textStrong{12, 0};
inline constexpr Token textSecondary{7, 5};
// Small text (captions, section titles, tags) is drawn in it, so it keeps
// 4.5:1 against the raised and the sunken surface in both appearances.
inline constexpr Token textTertiary{7, 5};
inline constexpr Token textDisabled{4, 7};
inline constexpr Token borderHairline{3, 9};
inline constexpr Token borderStrong{7, 6};
inline constexpr Token accentPrimary{12, 0};
inline constexpr Token accentOn{0, 12};
}  // namespace Tokens

class Theme : public QObject {
  Q_OBJECT
 public:
  static Theme& instance();

  Appearance appearance() const { return appearance_; }
  void setAppearance(Appearance appearance);
  QColor color(const Token& token) const { return token.resolve(appearance_); }
  // The colour as "#rrggbb", for style sheets.
  QString css(const Token& token) const { return color(token).name(QColor::HexRgb); }
  // A palette of the tokens for widgets that draw with the palette.
  QPalette palette() const;

 Q_SIGNALS:
  void changed();

 private:
  Theme() = default;
  Appearance appearance_ = Appearance::light;
};

// Reads the desktop's colour scheme from the settings portal and keeps the
// Theme's appearance in step with it (SettingChanged). Without a session
// bus or portal the appearance stays light.
class AppearanceWatcher : public QObject {
  Q_OBJECT
 public:
  explicit AppearanceWatcher(QObject* parent = nullptr);
  // Whether the portal answered the first read.
  bool portalAnswered() const { return answered_; }

 private Q_SLOTS:
  // SettingChanged(namespace, key, value).
  void settingChanged(const QDBusMessage& message);

 private:
  bool answered_ = false;
};

}  // namespace quendrix::ui
