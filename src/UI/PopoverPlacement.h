#pragma once
// Where the popover goes: centred under the tray icon when the panel is at the
// top of the screen, above it when the icon is too low for that, at the cursor
// when the tray gives no geometry; always inside the screen's available area.
// A pure function.

#include <QPoint>
#include <QRect>
#include <QSize>

namespace quendrix::ui {

inline constexpr QSize kPopoverSize{380, 720};
// Between the icon (or cursor) and the popover's edge.
inline constexpr int kPopoverGap = 4;

// `iconGeometry` is empty when the tray does not say where its icon is.
// `available` is the available geometry of the screen holding the icon or the
// cursor. The result has the popover's size, shortened only when the screen
// (or, with an icon, the space beside the icon) is smaller than that.
QRect placePopover(const QRect& iconGeometry, const QPoint& cursor, const QRect& available,
                   QSize size = kPopoverSize);

}  // namespace quendrix::ui
