#include "UI/PopoverPlacement.h"

#include <algorithm>

namespace quendrix::ui {

QRect placePopover(const QRect& iconGeometry, const QPoint& cursor, const QRect& available, QSize size) {
  size = size.boundedTo(available.size());
  const bool haveIcon = iconGeometry.isValid() && !iconGeometry.isEmpty();
  const QRect anchor = haveIcon ? iconGeometry : QRect(cursor, QSize(1, 1));

  int x = anchor.left() + anchor.width() / 2 - size.width() / 2;
  const int spaceBelow = available.bottom() - anchor.bottom() - kPopoverGap;
  const int spaceAbove = anchor.top() - available.top() - kPopoverGap;
  // A tray that reserves no screen space leaves its icon inside the available
  // area: the popover gets the height beside the icon, never covering it.
  if (haveIcon) size.setHeight(std::min(size.height(), std::max({spaceBelow, spaceAbove, 1})));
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
