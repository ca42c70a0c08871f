#include "UI/PopoverPlacement.h"

#include <algorithm>

namespace quendrix::ui {

QRect placePopover(const QRect& iconGeometry, const QPoint& cursor, const QRect& available, QSize size) {
  size = size.boundedTo(available.size());
  const QRect anchor = iconGeometry.isValid() && !iconGeometry.isEmpty() ? iconGeometry : QRect(cursor, QSize(1, 1));

  int x = anchor.left() + anchor.width() / 2 - size.width() / 2;
  const int spaceBelow = available.bottom() - anchor.bottom() - kPopoverGap;
  const int spaceAbove = anchor.top() - available.top() - kPopoverGap;
  int y;
  if (spaceBelow >= size.height() || spaceBelow >= spaceAbove) {
    y = anchor.bottom() + 1 + kPopoverGap;
  } else {
    y = anchor.top() - kPopoverGap - size.height();
  }
  x = std::clamp(x, available.left(), available.right() + 1 - size.width());
  y = std::clamp(y, available.top(), available.bottom() + 1 - size.height());
  return {QPoint(x, y), size};
}

}  // namespace quendrix::ui
