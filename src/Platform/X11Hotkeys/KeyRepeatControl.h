#pragma once
// The keyboard's auto-repeat settings the key grabber changes while a
// shortcut is held: which keys are kept from repeating, and the repeat
// interval held at its longest. What is changed is recorded in the runtime
// folder first, so that a run that ended without putting it back (a crash, a
// kill) has it put back at the next start.
//
// Used on the key grabber's display thread only (and by its destructor once
// that thread has ended).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>

struct _XDisplay;  // Xlib's Display

namespace quendrix {

class KeyRepeatControl {
 public:
  using Keycode = std::uint8_t;

  // The record for `display`: $XDG_RUNTIME_DIR/Quendrix/key-repeat-<display>;
  // empty when there is no usable runtime folder.
  static std::filesystem::path stateFileFor(_XDisplay* display);

  // `stateFile` empty: nothing is recorded.
  KeyRepeatControl(_XDisplay* display, std::filesystem::path stateFile);

  // Puts back what an earlier run recorded and did not put back.
  void restoreAfterCrash();
  // Exactly `keys` are kept from repeating, among those that repeat now (a
  // key the user set not to repeat is left alone); the others we switched
  // off repeat again.
  void keepFromRepeating(const std::set<Keycode>& keys);
  // Holds the keyboard's repeat interval at its longest until restoreInterval().
  void slowDown();
  void restoreInterval();
  // Everything we changed is put back.
  void restoreAll();

 private:
  void save();

  _XDisplay* display_;
  std::filesystem::path stateFile_;
  std::set<Keycode> switchedOff_;
  std::optional<unsigned> savedInterval_;
};

}  // namespace quendrix
