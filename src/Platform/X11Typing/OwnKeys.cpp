#include "OwnKeys.h"

#include <cstring>

#include <X11/XKBlib.h>
#include <X11/keysym.h>

namespace quendrix::x11typing {

KeySym keysymFor(char32_t c) {
  if (c == U'\n') return XK_Return;
  if (c == U'\t') return XK_Tab;
  if ((c >= 0x20 && c <= 0x7E) || (c >= 0xA0 && c <= 0xFF)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 | c);
}

bool isTypable(char32_t c) {
  if (c == U'\n' || c == U'\t') return true;
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
}

void OwnKeys::read(Display* display, int minKeycode, int maxKeycode, const std::function<bool(KeyCode)>& skip) {
  keys_.clear();
  XkbStateRec state;
  std::memset(&state, 0, sizeof state);
  if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
  XkbDescPtr xkb = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
  if (!xkb) return;
  for (const bool shifted : {false, true}) {
    const unsigned int mods = XkbBuildCoreState(shifted ? ShiftMask : 0, state.group);
    for (int code = minKeycode; code <= maxKeycode; ++code) {
      const KeyCode keycode = static_cast<KeyCode>(code);
      if (skip(keycode)) continue;
      unsigned int consumed = 0;
      KeySym sym = NoSymbol;
      if (!XkbTranslateKeyCode(xkb, keycode, mods, &consumed, &sym) || sym == NoSymbol) continue;
      keys_.emplace(sym, std::make_pair(keycode, shifted));  // unshifted keys first
    }
  }
  XkbFreeKeyboard(xkb, 0, True);
}

std::optional<std::pair<KeyCode, bool>> OwnKeys::find(KeySym sym) const {
  auto it = keys_.find(sym);
  if (it == keys_.end()) return std::nullopt;
  return it->second;
}

}  // namespace quendrix::x11typing
