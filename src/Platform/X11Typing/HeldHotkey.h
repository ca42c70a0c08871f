#pragma once
// The hotkey the user may still hold while we type: its modifiers are let
// go for a run and pressed again after it, and its other keys are kept from
// repeating meanwhile. Internal to the X11 typing backend: includes Xlib, so
// include it after every other header.

#include <functional>
#include <optional>
#include <vector>

#include <X11/Xlib.h>

namespace quendrix::x11typing {

class HeldHotkey {
 public:
  // `tapped`: told of the key pressed to end a held key's repeat.
  HeldHotkey(Display* display, int minKeycode, int maxKeycode, std::function<void(KeyCode)> tapped);

  // Modifier keys that are down (the locks excepted).
  std::vector<KeyCode> heldModifiers();

  // The user holds a hotkey with modifiers (Ctrl+Alt+Space in hold mode):
  // typed letters would become shortcuts. Its other keys stop repeating for
  // the run (a Space repeating without the modifiers would type spaces), then
  // the modifiers are released. False, with everything put back, when a
  // modifier stays down (the server ignores a release from another device).
  bool release();
  // Presses the released modifiers again and lets held keys repeat again.
  void restore();

  // Keys the user holds: a press of a key that is down (a Space of the
  // text while Ctrl+Alt+Space is held) is dropped, so their characters go on
  // spare keycodes.
  bool isHeld(KeyCode code) const;

 private:
  // Keys other than modifiers that are down: the main key of a hotkey the
  // user holds.
  std::vector<KeyCode> heldOtherKeys();

  Display* display_;
  int minKeycode_;
  int maxKeycode_;
  std::function<void(KeyCode)> tapped_;
  // What a run changed for the user's held hotkey, put back by restore().
  std::vector<KeyCode> releasedModifiers_;
  std::vector<KeyCode> repeatSwitchedOff_;
  std::vector<KeyCode> heldKeys_;
};

}  // namespace quendrix::x11typing
