#include "FocusedWindow.h"

#include "Platform/X11Common/X11ErrorTrap.h"

namespace quendrix::x11typing {

std::optional<Window> focusedOrAncestor(Display* display, const std::function<bool(Window)>& matches) {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  x11::ScopedErrorTrap trap(display);
  Window window = focus;
  for (int depth = 0; window != None && depth < 32; ++depth) {
    if (matches(window)) return window;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(display, window, &root, &parent, &children, &n)) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return std::nullopt;
}

}  // namespace quendrix::x11typing
