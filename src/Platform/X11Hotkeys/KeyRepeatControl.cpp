#include "Platform/X11Hotkeys/KeyRepeatControl.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "QuendrixCore/Support/SystemLog.h"
#include "Platform/X11Common/X11ErrorTrap.h"

// Xlib last: it defines Status, Bool, None.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quendrix {
namespace {

// The longest repeat interval the keyboard takes, in milliseconds.
constexpr unsigned kLongestRepeatInterval = 65535;

using ErrorTrap = x11::ScopedErrorTrap;

void setKeyAutoRepeat(Display* display, KeyCode keycode, bool on) {
  XKeyboardControl control;
  std::memset(&control, 0, sizeof control);
  control.key = keycode;
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(display, KBKey | KBAutoRepeatMode, &control);
}

bool keyAutoRepeats(Display* display, KeyCode keycode) {
  XKeyboardState state;
  std::memset(&state, 0, sizeof state);
  XGetKeyboardControl(display, &state);
  return state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[keycode / 8] & (1 << (keycode % 8)));
}

// Only our own setting is put back: one the user made since stays.
void restoreRepeatIntervalTo(Display* display, unsigned interval) {
  unsigned delay = 0, now = 0;
  ErrorTrap trap(display);
  if (XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &delay, &now) && now == kLongestRepeatInterval) {
    XkbSetAutoRepeatRate(display, XkbUseCoreKbd, delay, interval);
  }
}

}  // namespace

// $XDG_RUNTIME_DIR/Quendrix/key-repeat-<display>: the runtime folder lives
// exactly as long as the user's session, as the X server's key settings do.
std::filesystem::path KeyRepeatControl::stateFileFor(Display* display) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  std::string name = DisplayString(display);
  std::replace(name.begin(), name.end(), '/', '_');
  return std::filesystem::path(runtime) / "Quendrix" / ("key-repeat-" + name);
}

KeyRepeatControl::KeyRepeatControl(Display* display, std::filesystem::path stateFile)
    : display_(display), stateFile_(std::move(stateFile)) {}

void KeyRepeatControl::keepFromRepeating(const std::set<Keycode>& keys) {
  if (keys == switchedOff_) return;
  ErrorTrap trap(display_);
  std::set<KeyCode> switchOff;
  for (KeyCode keycode : keys) {
    if (!switchedOff_.count(keycode) && keyAutoRepeats(display_, keycode)) switchOff.insert(keycode);
  }
  std::vector<KeyCode> switchOn;
  for (KeyCode keycode : switchedOff_) {
    if (!keys.count(keycode)) switchOn.push_back(keycode);
  }
  if (switchOff.empty() && switchOn.empty()) return;
  // Written before the change, so a crash right after it is covered.
  switchedOff_.insert(switchOff.begin(), switchOff.end());
  save();
  for (KeyCode keycode : switchOff) setKeyAutoRepeat(display_, keycode, false);
  for (KeyCode keycode : switchOn) {
    setKeyAutoRepeat(display_, keycode, true);
    switchedOff_.erase(keycode);
  }
  save();
}

// A held shortcut key repeats after all: it went down before we saw its
// modifiers (all pressed within a millisecond). Its repeat can only be
// slowed down: the keyboard's repeat interval becomes the longest there
// is until the key goes up, so at most one more repeat follows.
void KeyRepeatControl::slowDown() {
  if (savedInterval_) return;
  unsigned delay = 0, interval = 0;
  if (!XkbGetAutoRepeatRate(display_, XkbUseCoreKbd, &delay, &interval) || interval >= kLongestRepeatInterval) return;
  savedInterval_ = interval;
  save();
  ErrorTrap trap(display_);
  XkbSetAutoRepeatRate(display_, XkbUseCoreKbd, delay, kLongestRepeatInterval);
}

void KeyRepeatControl::restoreInterval() {
  if (!savedInterval_) return;
  restoreRepeatIntervalTo(display_, *savedInterval_);
  savedInterval_.reset();
  save();
}

// Lines "key <keycode>" and "interval <milliseconds>".
void KeyRepeatControl::save() {
  if (stateFile_.empty()) return;
  std::error_code ec;
  if (switchedOff_.empty() && !savedInterval_) {
    std::filesystem::remove(stateFile_, ec);
    return;
  }
  std::filesystem::create_directories(stateFile_.parent_path(), ec);
  const auto temporary = std::filesystem::path(stateFile_).concat(".new");
  {
    std::ofstream out(temporary, std::ios::trunc);
    for (KeyCode keycode : switchedOff_) out << "key " << static_cast<int>(keycode) << '\n';
    if (savedInterval_) out << "interval " << *savedInterval_ << '\n';
    if (!out) return;
  }
  std::filesystem::rename(temporary, stateFile_, ec);
}

// A run that ended without putting the keyboard back (a crash, a kill)
// left what it changed in the file: put back from there.
void KeyRepeatControl::restoreAfterCrash() {
  if (stateFile_.empty()) return;
  std::ifstream in(stateFile_);
  bool restored = false;
  std::string what;
  for (unsigned value = 0; in >> what >> value;) {
    ErrorTrap trap(display_);
    if (what == "key" && value > 0 && value < 256) {
      setKeyAutoRepeat(display_, static_cast<KeyCode>(value), true);
      restored = true;
    } else if (what == "interval" && value > 0 && value < kLongestRepeatInterval) {
      restoreRepeatIntervalTo(display_, value);
      restored = true;
    }
  }
  if (restored) writeSystemLog("Quendrix: key repeat put back as it was before the last run ended");
  std::error_code ec;
  std::filesystem::remove(stateFile_, ec);
}

void KeyRepeatControl::restoreAll() {
  if (!switchedOff_.empty()) {
    ErrorTrap trap(display_);
    for (KeyCode keycode : switchedOff_) setKeyAutoRepeat(display_, keycode, true);
    switchedOff_.clear();
  }
  restoreInterval();
  save();
}

}  // namespace quendrix
