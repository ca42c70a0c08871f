#include "UI/ScrollPill.h"

#include <QPainter>
#include <QPainterPath>

#include "UI/BrandFonts.h"
#include "UI/Theme.h"
#include "UI/Widgets.h"

namespace quendrix::ui {
namespace {

constexpr int kShadowMargin = 12;  // room for the shadow around the capsule
constexpr int kBottomGap = 10;     // from the capsule to the window's bottom edge

QFont pillFont() {
  QFont font = BrandFonts::mono(10, QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
  return font;
}

}  // namespace

ScrollPill::ScrollPill(QWidget* parent) : QWidget(parent) {
  setObjectName("scrollPill");
  setAttribute(Qt::WA_TransparentForMouseEvents);
  setAttribute(Qt::WA_NoSystemBackground);
  setAccessibleName(text());
  QObject::connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
}

void ScrollPill::setOpacity(qreal opacity) {
  opacity_ = opacity;
  update();
}

QSize ScrollPill::sizeHint() const {
  const QFontMetrics metrics(pillFont());
  const int width = 14 + 10 + 6 + metrics.horizontalAdvance(text()) + 14;
  const int height = 7 + std::max(10, metrics.height()) + 7;
  return {width + 2 * kShadowMargin, height + kShadowMargin + kBottomGap};
}

QRectF ScrollPill::capsuleRect() const {
  const QSize hint = sizeHint();
  const qreal w = hint.width() - 2 * kShadowMargin;
  const qreal h = hint.height() - kShadowMargin - kBottomGap;
  return {(width() - w) / 2.0, height() - kBottomGap - h, w, h};
}

int ScrollPill::coveredHeight() const {
  const QSize hint = sizeHint();
  return hint.height() - kShadowMargin + 6;
}

void ScrollPill::paintEvent(QPaintEvent*) {
  if (opacity_ <= 0.0) return;
  const Theme& theme = Theme::instance();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setOpacity(opacity_);
  const QRectF capsule = capsuleRect();
  const qreal radius = capsule.height() / 2;
  // Shadow: black at 0.35, about 10 px of blur, 3 px down, as stacked rings.
  p.setPen(Qt::NoPen);
  for (int ring = 10; ring >= 1; --ring) {
    const qreal grow = ring * 0.9;
    p.setBrush(QColor(0, 0, 0, static_cast<int>(0.35 * 255 / 10.0 * (11 - ring) / 5.5)));
    const QRectF r = capsule.translated(0, 3).adjusted(-grow, -grow, grow, grow);
    p.drawRoundedRect(r, radius + grow, radius + grow);
  }
  p.setBrush(theme.color(Tokens::accentPrimary));
  p.drawRoundedRect(capsule, radius, radius);
  const QColor on = theme.color(Tokens::accentOn);
  const QPixmap chevron = glyphPixmap(Glyph::chevronDown, on, 10, devicePixelRatioF());
  const qreal x = capsule.left() + 14;
  p.drawPixmap(QPointF(x, capsule.center().y() - 5), chevron);
  p.setPen(on);
  p.setFont(pillFont());
  p.drawText(QRectF(x + 16, capsule.top(), capsule.width() - 14 - 16, capsule.height()),
             Qt::AlignVCenter | Qt::AlignLeft, text());
}

}  // namespace quendrix::ui
