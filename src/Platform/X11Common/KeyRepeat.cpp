#include "Platform/X11Common/KeyRepeat.h"

#include <algorithm>
#include <cstring>
#include <optional>

// Xlib last: it defines Status, Bool, None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quendrix::x11 {
namespace {

// The highest keycode with no keysym at all that is not down.
std::optional<KeyCode> emptyKeycode(Display* display) {
  int minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(display, &minKeycode, &maxKeycode);
  int perKeycode = 0;
  const int count = maxKeycode - minKeycode + 1;
  KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &perKeycode);
  if (!syms) return std::nullopt;
  char down[32];
  XQueryKeymap(display, down);
  std::optional<KeyCode> found;
  for (int k = count - 1; k >= 0 && !found; --k) {
    const auto code = static_cast<KeyCode>(minKeycode + k);
    const KeySym* entries = syms + k * perKeycode;
    if (!(down[code / 8] & (1 << (code % 8))) &&
        std::all_of(entries, entries + perKeycode, [](KeySym e) { return e == NoSymbol; })) {
      found = code;
    }
  }
  XFree(syms);
  return found;
}

}  // namespace

bool keyAutoRepeats(Display* display, unsigned char keycode) {
  XKeyboardState state;
  std::memset(&state, 0, sizeof state);
  XGetKeyboardControl(display, &state);
  return state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[keycode / 8] & (1 << (keycode % 8)));
}

void setKeyAutoRepeat(Display* display, unsigned char keycode, bool on) {
  XKeyboardControl control;
  std::memset(&control, 0, sizeof control);
  control.key = keycode;
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
}

std::optional<unsigned char> endRunningRepeat(Display* display,
                                              const std::function<void(unsigned char)>& beforeTap) {
  const std::optional<KeyCode> code = emptyKeycode(display);
  if (!code) return std::nullopt;
  if (beforeTap) beforeTap(*code);
  const bool repeats = keyAutoRepeats(display, *code);
  if (!repeats) setKeyAutoRepeat(display, *code, true);
  XTestFakeKeyEvent(display, *code, True, CurrentTime);
  XTestFakeKeyEvent(display, *code, False, CurrentTime);
  if (!repeats) setKeyAutoRepeat(display, *code, false);
  XFlush(display);
  return *code;
}

}  // namespace quendrix::x11
