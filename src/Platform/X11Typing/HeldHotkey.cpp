#include "HeldHotkey.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "Platform/X11Common/KeyRepeat.h"
#include "Platform/X11Common/X11ErrorTrap.h"

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quendrix::x11typing {
namespace {

using x11::ScopedErrorTrap;

}  // namespace

HeldHotkey::HeldHotkey(Display* display, int minKeycode, int maxKeycode, std::function<void(KeyCode)> tapped)
    : display_(display), minKeycode_(minKeycode), maxKeycode_(maxKeycode), tapped_(std::move(tapped)) {}

std::vector<KeyCode> HeldHotkey::heldModifiers() {
  std::vector<KeyCode> held;
  XModifierKeymap* map = XGetModifierMapping(display_);
  if (!map) return held;
  char keys[32];
  XQueryKeymap(display_, keys);
  for (int mod = 0; mod < 8; ++mod) {
    if (mod == LockMapIndex) continue;
    for (int i = 0; i < map->max_keypermod; ++i) {
      const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
      if (!code) continue;
      const KeySym sym = XkbKeycodeToKeysym(display_, code, 0, 0);
      if (sym == XK_Num_Lock || sym == XK_Scroll_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock) continue;
      if (keys[code / 8] & (1 << (code % 8))) held.push_back(code);
    }
  }
  XFreeModifiermap(map);
  return held;
}

std::vector<KeyCode> HeldHotkey::heldOtherKeys() {
  std::vector<KeyCode> held;
  XModifierKeymap* map = XGetModifierMapping(display_);
  char keys[32];
  XQueryKeymap(display_, keys);
  for (int code = std::max(minKeycode_, 8); code <= maxKeycode_ && code < 256; ++code) {
    if (!(keys[code / 8] & (1 << (code % 8)))) continue;
    bool modifier = false;
    for (int i = 0; map && i < 8 * map->max_keypermod && !modifier; ++i) modifier = map->modifiermap[i] == code;
    if (!modifier) held.push_back(static_cast<KeyCode>(code));
  }
  if (map) XFreeModifiermap(map);
  return held;
}

bool HeldHotkey::isHeld(KeyCode code) const {
  return std::find(heldKeys_.begin(), heldKeys_.end(), code) != heldKeys_.end();
}

// Switching a held key's auto-repeat off does not stop a repeat that is
// already running: the server decides at the press whether a key repeats,
// and ends that repeat only at the key's release or when another key that
// repeats goes down (whose own repeat then ends at its release). Without
// the modifiers, each repeat of a held Space types a space until our first
// key goes down, later still when that key waits for a spare keycode to be
// mapped. So the running repeat is ended while the modifiers are still down
// (a repeat then is a shortcut, which types nothing).
bool HeldHotkey::release() {
  heldKeys_.clear();
  std::vector<KeyCode> modifiers = heldModifiers();
  if (modifiers.empty()) return true;
  heldKeys_ = heldOtherKeys();
  ScopedErrorTrap trap(display_);
  XKeyboardState state;
  std::memset(&state, 0, sizeof state);
  XGetKeyboardControl(display_, &state);
  for (const KeyCode code : heldKeys_) {
    if (state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[code / 8] & (1 << (code % 8)))) {
      x11::setKeyAutoRepeat(display_, code, false);
      repeatSwitchedOff_.push_back(code);
    }
  }
  if (!heldKeys_.empty() && state.global_auto_repeat == AutoRepeatModeOn) {
    x11::endRunningRepeat(display_, [this](unsigned char code) {
      if (tapped_) tapped_(code);
    });
  }
  for (const KeyCode code : modifiers) {
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    releasedModifiers_.push_back(code);
  }
  XSync(display_, False);
  const std::vector<KeyCode> still = heldModifiers();
  if (still.empty()) return true;
  for (const KeyCode code : still) {
    releasedModifiers_.erase(std::remove(releasedModifiers_.begin(), releasedModifiers_.end(), code),
                             releasedModifiers_.end());
  }
  restore();
  return false;
}

void HeldHotkey::restore() {
  if (releasedModifiers_.empty() && repeatSwitchedOff_.empty()) return;
  ScopedErrorTrap trap(display_);
  for (const KeyCode code : releasedModifiers_) XTestFakeKeyEvent(display_, code, True, CurrentTime);
  for (const KeyCode code : repeatSwitchedOff_) x11::setKeyAutoRepeat(display_, code, true);
  releasedModifiers_.clear();
  repeatSwitchedOff_.clear();
  XSync(display_, False);
}

}  // namespace quendrix::x11typing
