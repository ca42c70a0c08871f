#include "UI/BrandFonts.h"

#include <QDir>
#include <QFile>
#include <QFontDatabase>
#include <QSet>

namespace quendrix::ui::BrandFonts {
namespace {

// The files shipped for a family, by file name. Inter and JetBrains Mono are
// installed by the system's packages and ship nothing here.
QStringList shippedFiles(Family family) {
  if (family != Family::fraunces) return {};
  return {"Fraunces-Thin.ttf",    "Fraunces-ExtraLight.ttf", "Fraunces-Light.ttf",
          "Fraunces-Regular.ttf", "Fraunces-Medium.ttf",     "Fraunces-SemiBold.ttf",
          "Fraunces-Bold.ttf",    "Fraunces-ExtraBold.ttf",  "Fraunces-Black.ttf"};
}

struct Registry {
  QSet<QString> files;  // resource paths registered
  QList<int> ids;
};

Registry& registry() {
  static Registry r;
  return r;
}

QFont fallback(Family family, int pixelSize, QFont::Weight weight) {
  QFont font = QFontDatabase::systemFont(family == Family::jetBrainsMono ? QFontDatabase::FixedFont
                                                                         : QFontDatabase::GeneralFont);
  if (family == Family::fraunces) {
    font.setFamilies({"serif"});
    font.setStyleHint(QFont::Serif);
  } else if (family == Family::jetBrainsMono) {
    font.setStyleHint(QFont::Monospace);
  }
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

QFont make(Family family, int pixelSize, QFont::Weight weight) {
  if (!isAvailable(family)) return fallback(family, pixelSize, weight);
  QFont font(familyName(family));
  font.setPixelSize(pixelSize);
  font.setWeight(weight);
  return font;
}

}  // namespace

QString familyName(Family family) {
  switch (family) {
    case Family::fraunces: return "Fraunces";
    case Family::inter: return "Inter";
    case Family::jetBrainsMono: return "JetBrains Mono";
  }
  return {};
}

void registerAll(const QString& resourceRoot) {
  for (Family family : allFamilies) {
    for (const QString& name : shippedFiles(family)) {
      QString path = resourceRoot + "/fonts/" + name;
      if (!QFile::exists(path)) path = resourceRoot + "/" + name;
      if (!QFile::exists(path) || registry().files.contains(path)) continue;
      const int id = QFontDatabase::addApplicationFont(path);
      if (id < 0) continue;  // an unreadable file leaves the fallback in place
      registry().files.insert(path);
      registry().ids.append(id);
    }
  }
}

bool isAvailable(Family family) { return QFontDatabase::families().contains(familyName(family)); }

QFont display(int pixelSize, QFont::Weight weight) { return make(Family::fraunces, pixelSize, weight); }
QFont body(int pixelSize, QFont::Weight weight) { return make(Family::inter, pixelSize, weight); }
QFont mono(int pixelSize, QFont::Weight weight) { return make(Family::jetBrainsMono, pixelSize, weight); }

void unregisterAllForTesting() {
  for (int id : registry().ids) QFontDatabase::removeApplicationFont(id);
  registry() = {};
}

}  // namespace quendrix::ui::BrandFonts
