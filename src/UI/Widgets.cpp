#include "UI/Widgets.h"

#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QTextLayout>

#include "UI/BrandFonts.h"

namespace quendrix::ui {
namespace {

const char* toneName(Tone tone) {
  switch (tone) {
    case Tone::primary: return "primary";
    case Tone::strong: return "strong";
    case Tone::secondary: return "secondary";
    case Tone::tertiary: return "tertiary";
    case Tone::accent: return "accent";
  }
  return "primary";
}

}  // namespace

void setTone(QWidget* widget, Tone tone) {
  widget->setProperty("tone", toneName(tone));
  if (widget->style()) {
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
  }
}

QLabel* makeLabel(const QString& text, const QFont& font, Tone tone, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  label->setFont(font);
  label->setProperty("tone", toneName(tone));
  return label;
}

ElidedLabel::ElidedLabel(const QString& text, const QFont& font, Tone tone, QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setFont(font);
  setProperty("tone", toneName(tone));
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  setFullText(text);
}

void ElidedLabel::setFullText(const QString& text) {
  full_ = text;
  setAccessibleName(text);
  updateGeometry();
  elide();
}

QSize ElidedLabel::sizeHint() const {
  const QMargins margins = contentsMargins();
  return {fontMetrics().horizontalAdvance(full_) + margins.left() + margins.right() + 1, QLabel::sizeHint().height()};
}

QSize ElidedLabel::minimumSizeHint() const {
  const QMargins margins = contentsMargins();
  const int few = fontMetrics().horizontalAdvance(full_.left(3) + QChar(0x2026));
  return {std::min(few, sizeHint().width() - margins.left() - margins.right()) + margins.left() + margins.right(),
          QLabel::minimumSizeHint().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event) {
  QLabel::resizeEvent(event);
  elide();
}

void ElidedLabel::elide() {
  const QString shown = elided(full_, font(), contentsRect().width());
  if (shown != text()) setText(shown);
  setToolTip(shown == full_ ? QString() : full_);
}

QString elided(const QString& text, const QFont& font, int width) {
  const QFontMetrics metrics(font);
  if (metrics.horizontalAdvance(text) <= width) return text;
  return metrics.elidedText(text, Qt::ElideRight, std::max(width, 0));
}

QLabel* makeWrappingLabel(const QString& text, const QFont& font, Tone tone, QWidget* parent) {
  QLabel* label = makeLabel(text, font, tone, parent);
  label->setWordWrap(true);
  // The layouts then ask the label how tall it is at the width it gets; a
  // policy set without the flag would give it the height of its size hint,
  // reckoned at a width of the label's own choosing, and cut the rest off.
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Minimum);
  policy.setHeightForWidth(true);
  label->setSizePolicy(policy);
  return label;
}

QLabel* makeSectionTitle(const QString& title, QWidget* parent) {
  QFont font = BrandFonts::mono(9, QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  return makeLabel(title.toUpper(), font, Tone::tertiary, parent);
}

QLabel* makeCaption(const QString& text, QWidget* parent) {
  QFont font = BrandFonts::mono(9, QFont::Bold);
  font.setLetterSpacing(QFont::AbsoluteSpacing, 1.4);
  return makeLabel(text, font, Tone::tertiary, parent);
}

QPushButton* makeButton(const QString& text, const QFont& font, bool borderless, Tone tone, QWidget* parent) {
  auto* button = new QPushButton(text, parent);
  button->setFont(font);
  button->setProperty("kind", borderless ? "borderless" : "bordered");
  button->setProperty("tone", toneName(tone));
  button->setAutoDefault(false);
  button->setFocusPolicy(Qt::StrongFocus);
  button->setCursor(Qt::PointingHandCursor);
  return button;
}

QVBoxLayout* makeStack(QWidget* owner, int spacing, int horizontalPadding, int verticalPadding) {
  auto* stack = new QVBoxLayout(owner);
  stack->setSpacing(spacing);
  stack->setContentsMargins(horizontalPadding, verticalPadding, horizontalPadding, verticalPadding);
  // No alignment of the layout itself: an aligned layout keeps to the height
  // of its size hint, so wrapped text that needs more lines at the width it
  // gets would be cut off. The owners are given the height their rows need.
  return stack;
}

QHBoxLayout* makeRow(int spacing) {
  auto* row = new QHBoxLayout;
  row->setSpacing(spacing);
  row->setContentsMargins(0, 0, 0, 0);
  return row;
}

QFrame* makeDivider(QWidget* parent) {
  auto* line = new QFrame(parent);
  line->setProperty("kind", "divider");
  line->setFixedHeight(1);
  line->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  return line;
}

PanelChrome::PanelChrome(QWidget* parent) : QFrame(parent) {
  setProperty("kind", "panelChrome");
  stack_ = makeStack(this, 8, 10, 10);
}

QWidget* makePanelHeaderRow(const QString& title, const QString& subtitle, QWidget* parent) {
  auto* header = new QWidget(parent);
  auto* stack = makeStack(header, 2, 0, 0);
  auto* titleRow = makeRow(6);
  titleRow->addWidget(makeLabel(title, BrandFonts::body(13, QFont::DemiBold), Tone::primary));
  titleRow->addStretch(1);
  stack->addLayout(titleRow);
  stack->addWidget(makeWrappingLabel(subtitle, BrandFonts::body(11), Tone::secondary));
  return header;
}

SwitchButton::SwitchButton(const QString& accessibleName, QWidget* parent) : QAbstractButton(parent) {
  setCheckable(true);
  setFocusPolicy(Qt::StrongFocus);
  setAccessibleName(accessibleName);
  setCursor(Qt::PointingHandCursor);
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  QObject::connect(&Theme::instance(), &Theme::changed, this, qOverload<>(&QWidget::update));
  QObject::connect(this, &QAbstractButton::toggled, this, [this](bool on) {
    if (!showing_) Q_EMIT switched(on);
  });
}

void SwitchButton::showValue(bool on) {
  showing_ = true;
  setChecked(on);
  showing_ = false;
}

void SwitchButton::paintEvent(QPaintEvent*) {
  const Theme& theme = Theme::instance();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
  const qreal radius = track.height() / 2;
  const QColor on = theme.color(Tokens::accentPrimary);
  const QColor off = theme.color(Tokens::borderHairline);
  p.setPen(Qt::NoPen);
  p.setBrush(isChecked() ? on : off);
  if (!isEnabled()) p.setOpacity(0.5);
  p.drawRoundedRect(track, radius, radius);
  const qreal knobSize = track.height() - 4;
  const qreal x = isChecked() ? track.right() - 2 - knobSize : track.left() + 2;
  p.setBrush(isChecked() ? theme.color(Tokens::accentOn) : theme.color(Tokens::surfaceRaised));
  p.drawEllipse(QRectF(x, track.top() + 2, knobSize, knobSize));
  if (hasFocus()) {
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(theme.color(Tokens::borderStrong), 1.0, Qt::DotLine));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius + 1, radius + 1);
  }
}

SwitchRow makeSwitchRow(const QString& label, QWidget* parent) {
  auto* row = new QWidget(parent);
  auto* layout = makeRow(6);
  row->setLayout(layout);
  QLabel* text = makeLabel(label, BrandFonts::body(12), Tone::primary, row);
  auto* toggle = new SwitchButton(label, row);
  text->setBuddy(toggle);
  layout->addWidget(text);
  layout->addStretch(1);
  layout->addWidget(toggle);
  return {row, toggle};
}

QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size, qreal devicePixelRatio) {
  QPixmap pixmap(QSize(size, size) * devicePixelRatio);
  pixmap.setDevicePixelRatio(devicePixelRatio);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal s = size;
  const qreal stroke = std::max<qreal>(1.2, s / 9.0);
  QPen pen(color, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  const QRectF circle(stroke / 2 + 0.5, stroke / 2 + 0.5, s - stroke - 1, s - stroke - 1);
  switch (glyph) {
    case Glyph::radioOff:
      p.setPen(pen);
      p.drawEllipse(circle);
      break;
    case Glyph::radioOn:
      p.setPen(pen);
      p.drawEllipse(circle);
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(circle.center(), s * 0.22, s * 0.22);
      break;
    case Glyph::check: {
      p.setPen(Qt::NoPen);
      p.setBrush(color);
      p.drawEllipse(QRectF(0, 0, s, s));
      QPen mark(Qt::white, stroke, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
      p.setPen(mark);
      QPainterPath path;
      path.moveTo(s * 0.28, s * 0.52);
      path.lineTo(s * 0.44, s * 0.68);
      path.lineTo(s * 0.72, s * 0.34);
      p.setBrush(Qt::NoBrush);
      p.drawPath(path);
      break;
    }
    case Glyph::download: {
      p.setPen(pen);
      p.drawEllipse(circle);
      QPainterPath path;
      path.moveTo(s * 0.5, s * 0.27);
      path.lineTo(s * 0.5, s * 0.7);
      path.moveTo(s * 0.32, s * 0.53);
      path.lineTo(s * 0.5, s * 0.71);
      path.lineTo(s * 0.68, s * 0.53);
      p.drawPath(path);
      break;
    }
    case Glyph::xmark:
      p.setPen(pen);
      p.drawLine(QPointF(s * 0.22, s * 0.22), QPointF(s * 0.78, s * 0.78));
      p.drawLine(QPointF(s * 0.78, s * 0.22), QPointF(s * 0.22, s * 0.78));
      break;
    case Glyph::trash: {
      p.setPen(pen);
      p.drawLine(QPointF(s * 0.15, s * 0.24), QPointF(s * 0.85, s * 0.24));
      p.drawLine(QPointF(s * 0.4, s * 0.12), QPointF(s * 0.6, s * 0.12));
      QPainterPath can;
      can.moveTo(s * 0.24, s * 0.3);
      can.lineTo(s * 0.3, s * 0.9);
      can.lineTo(s * 0.7, s * 0.9);
      can.lineTo(s * 0.76, s * 0.3);
      p.drawPath(can);
      break;
    }
    case Glyph::chevronDown: {
      pen.setWidthF(stroke * 1.3);
      p.setPen(pen);
      QPainterPath path;
      path.moveTo(s * 0.2, s * 0.36);
      path.lineTo(s * 0.5, s * 0.66);
      path.lineTo(s * 0.8, s * 0.36);
      p.drawPath(path);
      break;
    }
  }
  return pixmap;
}

QString firstLines(const QString& text, const QFont& font, int width, int maxLines) {
  QTextLayout layout(text, font);
  QTextOption option;
  option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  layout.setTextOption(option);
  layout.beginLayout();
  int lines = 0;
  int end = 0;
  int lastStart = 0;
  bool cut = false;
  for (;;) {
    QTextLine line = layout.createLine();
    if (!line.isValid()) break;
    line.setLineWidth(width);
    if (lines == maxLines) {
      cut = true;
      break;
    }
    ++lines;
    lastStart = line.textStart();
    end = line.textStart() + line.textLength();
  }
  layout.endLayout();
  if (!cut) return text;
  // The last kept line ends with an ellipsis, shortened to fit.
  const QFontMetrics metrics(font);
  QString last = text.mid(lastStart, end - lastStart).trimmed() + QChar(0x2026);
  last = metrics.elidedText(last, Qt::ElideRight, width);
  return text.left(lastStart) + last;
}

void clearLayout(QLayout* layout) {
  while (QLayoutItem* item = layout->takeAt(0)) {
    if (QWidget* widget = item->widget()) {
      widget->hide();
      widget->deleteLater();
    } else if (QLayout* child = item->layout()) {
      clearLayout(child);
      child->deleteLater();
    }
    delete item;
  }
}

}  // namespace quendrix::ui

namespace quendrix::ui {

namespace {

// The tokens the style sheets use, as "#rrggbb" in the current appearance.
struct SheetColours {
  SheetColours() {
    const Theme& t = Theme::instance();
    raised = t.css(Tokens::surfaceRaised);
    sunken = t.css(Tokens::surfaceSunken);
    primary = t.css(Tokens::textPrimary);
    hairline = t.css(Tokens::borderHairline);
    strongBorder = t.css(Tokens::borderStrong);
    accent = t.css(Tokens::accentPrimary);
    accentOn = t.css(Tokens::accentOn);
    disabled = t.css(Tokens::textDisabled);
  }
  QString raised, sunken, primary, hairline, strongBorder, accent, accentOn, disabled;
};

}  // namespace

QString popoverStyleSheet() {
  const Theme& t = Theme::instance();
  const auto [raised, sunken, primary, hairline, strongBorder, accent, accentOn, disabled] = SheetColours();
  QString css;
  css += QString("QWidget#popoverContent, QScrollArea, QScrollArea > QWidget > QWidget#popoverContent "
                 "{ background: %1; }\n")
             .arg(raised);
  css += QString("QWidget { color: %1; }\n").arg(primary);
  css += QString("QLabel[tone=\"primary\"], QPushButton[tone=\"primary\"] { color: %1; }\n").arg(primary);
  css += QString("QLabel[tone=\"strong\"], QPushButton[tone=\"strong\"] { color: %1; }\n").arg(t.css(Tokens::textStrong));
  css += QString("QLabel[tone=\"secondary\"], QPushButton[tone=\"secondary\"] { color: %1; }\n")
             .arg(t.css(Tokens::textSecondary));
  css += QString("QLabel[tone=\"tertiary\"], QPushButton[tone=\"tertiary\"] { color: %1; }\n")
             .arg(t.css(Tokens::textTertiary));
  css += QString("QLabel[tone=\"accent\"], QPushButton[tone=\"accent\"] { color: %1; }\n").arg(accent);
  css += QString("QFrame[kind=\"divider\"] { background: %1; border: none; }\n").arg(hairline);
  css += QString("QFrame[kind=\"panelChrome\"] { background: %1; border: 1px solid %2; border-radius: 6px; }\n")
             .arg(sunken, hairline);
  css += QString("QPushButton[kind=\"bordered\"] { background: %1; border: 1px solid %2; border-radius: 5px; "
                 "padding: 2px 10px; }\n"
                 "QPushButton[kind=\"bordered\"]:hover { border-color: %3; }\n"
                 "QPushButton[kind=\"bordered\"]:pressed { background: %2; }\n")
             .arg(raised, hairline, strongBorder);
  css += QString("QPushButton[kind=\"borderless\"] { background: transparent; border: 1px solid transparent; "
                 "border-radius: 4px; padding: 1px 3px; }\n"
                 "QPushButton[kind=\"borderless\"]:hover { background: %1; }\n")
             .arg(sunken);
  css += QString("QPushButton[kind=\"segment\"] { background: %1; border: 1px solid %2; padding: 3px 8px; }\n"
                 "QPushButton[kind=\"segment\"]:checked { background: %3; color: %4; border-color: %3; }\n")
             .arg(raised, hairline, accent, accentOn);
  // The keyboard focus shows as a strong border only: the style's own focus
  // mark is a fill in the desktop palette's highlight colour (often blue),
  // which the popover's palette does not reach under a style sheet.
  css += QString("QPushButton { outline: none; }\n"
                 "QPushButton:focus { border: 1px solid %1; }\n").arg(strongBorder);
  // The chosen segment is filled with the accent and bordered with it: its
  // focus is a dotted ring in the colour drawn on the accent, inside the fill.
  css += QString("QPushButton[kind=\"segment\"]:checked:focus { border: 2px dotted %1; padding: 2px 7px; }\n")
             .arg(accentOn);
  css += QString("QPushButton:disabled, QLabel:disabled { color: %1; }\n").arg(disabled);
  css += QString("QPushButton[kind=\"modelRow\"] { background: transparent; border: 1px solid transparent; "
                 "border-radius: 4px; text-align: left; }\n"
                 "QPushButton[kind=\"modelRow\"]:hover { background: %1; }\n"
                 "QPushButton[kind=\"modelRow\"]:focus { border: 1px solid %2; }\n")
             .arg(sunken, strongBorder);
  css += QString("QLineEdit, QPlainTextEdit, QKeySequenceEdit QLineEdit { background: %1; color: %2; "
                 "border: 1px solid %3; border-radius: 4px; padding: 2px 5px; selection-background-color: %4; "
                 "selection-color: %5; }\n"
                 "QLineEdit:focus, QPlainTextEdit:focus { border-color: %6; }\n")
             .arg(raised, primary, hairline, accent, accentOn, strongBorder);
  css += QString("QComboBox { background: %1; color: %2; border: 1px solid %3; border-radius: 4px; "
                 "padding: 1px 6px; }\n"
                 "QComboBox:focus { border-color: %4; }\n"
                 "QComboBox::drop-down { border: none; width: 16px; }\n"
                 "QComboBox::down-arrow { image: url(:/quendrix/ui/chevron-down-%7.svg); width: 10px; height: 10px; }\n"
                 "QComboBox QAbstractItemView { background: %1; color: %2; selection-background-color: %5; "
                 "selection-color: %6; }\n")
             .arg(raised, primary, hairline, strongBorder, accent, accentOn,
                  t.appearance() == Appearance::dark ? "dark" : "light");
  css += QString("QScrollBar:vertical { background: transparent; width: 6px; margin: 2px; }\n"
                 "QScrollBar::handle:vertical { background: %1; border-radius: 2px; min-height: 16px; }\n"
                 "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }\n"
                 "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: transparent; }\n")
             .arg(strongBorder);
  css += QString("QProgressBar { background: %1; border: none; border-radius: 2px; }\n"
                 "QProgressBar::chunk { background: %2; border-radius: 2px; }\n")
             .arg(hairline, accent);
  return css;
}

}  // namespace quendrix::ui

namespace quendrix::ui {

QString dialogStyleSheet() {
  const auto [raised, sunken, primary, hairline, strongBorder, accent, accentOn, disabled] = SheetColours();
  QString css;
  css += QString("QDialog { background: %1; color: %2; }\n").arg(raised, primary);
  css += QString("QAbstractItemView { background: %1; color: %2; alternate-background-color: %3; "
                 "border: 1px solid %4; selection-background-color: %5; selection-color: %6; }\n")
             .arg(raised, primary, sunken, hairline, accent, accentOn);
  css += QString("QHeaderView::section { background: %1; color: %2; border: none; border-right: 1px solid %3; "
                 "padding: 2px 6px; }\n")
             .arg(sunken, primary, hairline);
  css += QString("QDialog QPushButton { background: %1; color: %2; border: 1px solid %3; border-radius: 5px; "
                 "padding: 3px 12px; min-width: 60px; outline: none; }\n"
                 "QDialog QPushButton:focus, QDialog QPushButton:default { border-color: %4; }\n"
                 "QDialog QPushButton:pressed { background: %3; }\n"
                 "QDialog QPushButton:disabled { color: %5; }\n")
             .arg(raised, primary, hairline, strongBorder, disabled);
  css += QString("QDialog QToolButton { background: transparent; color: %1; border: 1px solid transparent; "
                 "border-radius: 4px; }\n"
                 "QDialog QToolButton:hover { background: %2; }\n")
             .arg(primary, sunken);
  css += QString("QScrollBar:horizontal { background: transparent; height: 6px; margin: 2px; }\n"
                 "QScrollBar::handle:horizontal { background: %1; border-radius: 2px; min-width: 16px; }\n"
                 "QScrollBar::add-line:horizontal, QScrollBar::sub-line:horizontal { width: 0; }\n"
                 "QScrollBar::add-page:horizontal, QScrollBar::sub-page:horizontal { background: transparent; }\n")
             .arg(strongBorder);
  return css;
}

void followAppearance(QWidget* dialog) {
  auto apply = [dialog] {
    dialog->setPalette(Theme::instance().palette());
    dialog->setStyleSheet(dialogStyleSheet());
  };
  apply();
  QObject::connect(&Theme::instance(), &Theme::changed, dialog, apply);
}

void placeRowsInTabOrder(const QList<QWidget*>& rows, QWidget* next, const QList<QWidget*>& leaving) {
  auto isLeaving = [&](QWidget* widget) {
    for (QWidget* row : leaving) {
      if (widget == row || row->isAncestorOf(widget)) return true;
    }
    for (QWidget* row : rows) {
      if (widget == row || row->isAncestorOf(widget)) return true;
    }
    return false;
  };
  QWidget* anchor = next->previousInFocusChain();
  // setTabOrder() ignores widgets that take no focus: anchor on one that does.
  while (anchor && anchor != next && (isLeaving(anchor) || !(anchor->focusPolicy() & Qt::TabFocus))) {
    anchor = anchor->previousInFocusChain();
  }
  if (!anchor || anchor == next) return;
  QWidget* previous = anchor;
  for (QWidget* row : rows) {
    for (QWidget* widget : row->findChildren<QWidget*>()) {
      if (!(widget->focusPolicy() & Qt::TabFocus)) continue;
      QWidget::setTabOrder(previous, widget);
      previous = widget;
    }
  }
  QWidget::setTabOrder(previous, next);
}

}  // namespace quendrix::ui
