#pragma once
// The window with the X input focus. Internal to the X11 typing backend:
// includes Xlib, so include it after every other header.

#include <functional>
#include <optional>

#include <X11/Xlib.h>

namespace quendrix::x11typing {

// The focused window or its nearest ancestor below the root for which
// `matches` holds.
std::optional<Window> focusedOrAncestor(Display* display, const std::function<bool(Window)>& matches);

}  // namespace quendrix::x11typing
