#pragma once
// The small kit the popover's sections are built from: plain-text labels with
// a colour token, section titles, the panels' header row and frame, dividers,
// the switch toggle, buttons, and the drawn glyphs. Colours come from the
// popover's style sheet (PopoverStyle), keyed by each widget's "tone" and
// "kind" properties, so a change of appearance recolours everything at once.
//
// Main thread only.

#include <QAbstractButton>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <string_view>

#include "UI/Theme.h"

namespace quendrix::ui {

// Text colour of a label or button, by token.
enum class Tone { primary, strong, secondary, tertiary, accent };

inline QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }
inline std::string utf8(const QString& text) { return text.toStdString(); }

// A label that shows its text as plain text only, never as rich text.
QLabel* makeLabel(const QString& text, const QFont& font, Tone tone = Tone::primary, QWidget* parent = nullptr);
// Wrapping onto as many lines as needed.
QLabel* makeWrappingLabel(const QString& text, const QFont& font, Tone tone = Tone::secondary,
                          QWidget* parent = nullptr);
void setTone(QWidget* widget, Tone tone);

// A one-line label for text from outside (names, patterns) that may be
// longer than the room it gets: shows as much as fits, ending in "…", and
// gives the full text as its tool tip and accessible name. It asks for the
// full width but settles for a few characters, so a long text never widens
// the popover.
class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  ElidedLabel(const QString& text, const QFont& font, Tone tone, QWidget* parent = nullptr);
  void setFullText(const QString& text);
  const QString& fullText() const { return full_; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void elide();
  QString full_;
};
// The text shortened to `width` pixels with "…" at its end.
QString elided(const QString& text, const QFont& font, int width);

// The popover's section title: upper case, mono 9 bold, tracking 1.4, tertiary.
QLabel* makeSectionTitle(const QString& title, QWidget* parent = nullptr);
// The "Profile" label of the header and similar small captions (not upper-cased).
QLabel* makeCaption(const QString& text, QWidget* parent = nullptr);

// A push button; `borderless` draws it as text only.
QPushButton* makeButton(const QString& text, const QFont& font, bool borderless, Tone tone = Tone::primary,
                        QWidget* parent = nullptr);

// The widest a picker grows: its entries are cut short to fit beside their
// row's label in the popover.
inline constexpr int kPickerMaxWidth = 200;

// A vertical stack with the given spacing and padding.
QVBoxLayout* makeStack(QWidget* owner, int spacing, int horizontalPadding, int verticalPadding);
QHBoxLayout* makeRow(int spacing = 6);

// A one-pixel hairline between sections.
QFrame* makeDivider(QWidget* parent = nullptr);

// The shared frame of the feature panels: 10 px padding, sunken surface,
// hairline border with 6 px rounded corners.
class PanelChrome : public QFrame {
  Q_OBJECT
 public:
  explicit PanelChrome(QWidget* parent = nullptr);
  QVBoxLayout* stack() const { return stack_; }

 private:
  QVBoxLayout* stack_;
};

// Title in body 13 semibold over a subtitle in body 11, secondary.
QWidget* makePanelHeaderRow(const QString& title, const QString& subtitle, QWidget* parent = nullptr);

// A switch-style toggle: a track with a knob, checked when on. Its accessible
// name is the label of its row. switched() reports every change the user
// makes, by click, key or a screen reader's "Toggle" action (which toggles
// without a click); showValue() sets what it shows without reporting it.
class SwitchButton : public QAbstractButton {
  Q_OBJECT
 public:
  explicit SwitchButton(const QString& accessibleName, QWidget* parent = nullptr);
  QSize sizeHint() const override { return {30, 18}; }
  void showValue(bool on);

 Q_SIGNALS:
  void switched(bool on);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  bool showing_ = false;
};

// A row holding a label (body 12) on the left and a switch on the right.
struct SwitchRow {
  QWidget* row;
  SwitchButton* toggle;
};
SwitchRow makeSwitchRow(const QString& label, QWidget* parent = nullptr);

// Small symbols drawn in the current appearance.
enum class Glyph { radioOn, radioOff, check, download, xmark, trash, chevronDown };
QPixmap glyphPixmap(Glyph glyph, const QColor& color, int size, qreal devicePixelRatio = 2.0);

// The first `maxLines` lines of `text` laid out in `width` pixels; the last
// kept line ends with "…" when text was cut.
QString firstLines(const QString& text, const QFont& font, int width, int maxLines);

// Clears a layout, deleting its widgets later (a widget may be in the middle
// of its own signal when the list it is in is rebuilt).
void clearLayout(QLayout* layout);

}  // namespace quendrix::ui

namespace quendrix::ui {
// The style sheet of the popover in the current appearance.
QString popoverStyleSheet();
// What a dialog opened from the popover adds to the popover's style sheet it
// inherits: its own background, lists, headers and plain buttons. A palette set
// on a parent does not reach widgets a style sheet styles, so the dialog's
// surfaces are named here.
QString dialogStyleSheet();
// Gives a dialog the appearance's palette and dialogStyleSheet(), now and
// whenever the appearance changes.
void followAppearance(QWidget* dialog);
}  // namespace quendrix::ui

namespace quendrix::ui {
// Puts the focusable widgets inside `rows` into the Tab order just before
// `next`, where the rows stand on screen (widgets made after the rest of a
// window otherwise come last). `leaving` are the rows being replaced.
void placeRowsInTabOrder(const QList<QWidget*>& rows, QWidget* next, const QList<QWidget*>& leaving);
}  // namespace quendrix::ui
