#pragma once
// The three brand families and the fonts made of them. Fraunces ships in the
// application's resources (static per-weight files, OFL licence beside them);
// Inter and JetBrains Mono come from the system's font packages. A family that
// is not available gives the system font of the same size and weight in a
// similar design (serif, the default, monospaced). Sizes are pixel sizes.
//
// Main thread only, after the QGuiApplication exists.

#include <QFont>
#include <QString>
#include <array>

namespace quendrix::ui::BrandFonts {

enum class Family { fraunces, inter, jetBrainsMono };
inline constexpr std::array<Family, 3> allFamilies{Family::fraunces, Family::inter, Family::jetBrainsMono};

// "Fraunces", "Inter", "JetBrains Mono".
QString familyName(Family family);

// Registers the shipped font files found under `resourceRoot` (its "fonts"
// folder first, then the root itself), in the order of allFamilies. Files
// already registered are not registered again; missing ones are skipped.
void registerAll(const QString& resourceRoot = QStringLiteral(":/quendrix"));

// Whether the family can be drawn (registered here or installed).
bool isAvailable(Family family);

QFont display(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont body(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont mono(int pixelSize, QFont::Weight weight = QFont::Normal);

// For tests: forget the registrations made by registerAll().
void unregisterAllForTesting();

}  // namespace quendrix::ui::BrandFonts
