#pragma once
// The keys of the user's own layout that type a keysym without remapping.
// Internal to the X11 typing backend: includes Xlib, so include it after
// every other header.

#include <functional>
#include <map>
#include <optional>
#include <utility>

#include <X11/Xlib.h>

namespace quendrix::x11typing {

// The keysym a code point is typed with: Return for a line feed, Tab for a
// tab, Latin-1 keysyms as they are, the Unicode keysym for the rest.
KeySym keysymFor(char32_t c);
// Whether a code point can be typed at all (control characters other than
// line feed and tab cannot, nor surrogates).
bool isTypable(char32_t c);

// The key and level that type each keysym, in the keyboard group that is
// active when read: level 0 or, with Shift, level 1.
class OwnKeys {
 public:
  // Reads the map of the active group; keycodes for which `skip` holds never
  // count (spare keycodes: our view of the map may still show what a batch
  // mapped there before; keys the user holds).
  void read(Display* display, int minKeycode, int maxKeycode, const std::function<bool(KeyCode)>& skip);
  // The keycode, and whether it needs Shift.
  std::optional<std::pair<KeyCode, bool>> find(KeySym sym) const;

 private:
  std::map<KeySym, std::pair<KeyCode, bool>> keys_;
};

}  // namespace quendrix::x11typing
