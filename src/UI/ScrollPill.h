#pragma once
// The "Scroll for more" capsule drawn over the bottom of the popover: a
// chevron and the text on the accent colour, with a soft shadow. It fades
// in and out (opacity) and never takes mouse clicks.
//
// Main thread only.

#include <QWidget>

namespace quendrix::ui {

class ScrollPill : public QWidget {
  Q_OBJECT
  Q_PROPERTY(qreal opacity READ opacity WRITE setOpacity)
 public:
  explicit ScrollPill(QWidget* parent = nullptr);
  qreal opacity() const { return opacity_; }
  void setOpacity(qreal opacity);
  QSize sizeHint() const override;
  static QString text() { return QStringLiteral("Scroll for more"); }
  // The capsule within the widget (the rest is room for its shadow).
  QRectF capsuleRect() const;
  // The strip at the bottom of the popover that the pill takes: its capsule,
  // the gap below it and a margin above.
  int coveredHeight() const;

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  qreal opacity_ = 1.0;
};

}  // namespace quendrix::ui
