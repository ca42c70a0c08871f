#include "KeyboardGroup.h"

#include "ChildProcess.h"

// Xlib last: it defines Status, Bool, None and friends.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

namespace quendrix::testing {

bool useKeyboardLayouts(const std::string& layouts, int group, const std::map<std::string, std::string>& environment) {
  if (runCommand({"setxkbmap", "-layout", layouts}, nullptr, environment) != 0) return false;
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const bool ok = XkbLockGroup(display, XkbUseCoreKbd, static_cast<unsigned int>(group));
  XSync(display, False);
  XCloseDisplay(display);
  return ok && activeKeyboardGroup() == group;
}

int activeKeyboardGroup() {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return -1;
  XkbStateRec state{};
  const int group = XkbGetState(display, XkbUseCoreKbd, &state) == Success ? state.locked_group : -1;
  XCloseDisplay(display);
  return group;
}

bool setKeyRepeatRate(unsigned delay, unsigned interval) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const bool ok = XkbSetAutoRepeatRate(display, XkbUseCoreKbd, delay, interval);
  unsigned setDelay = 0, setInterval = 0;
  const bool read = XkbGetAutoRepeatRate(display, XkbUseCoreKbd, &setDelay, &setInterval);
  XCloseDisplay(display);
  return ok && read && setDelay == delay && setInterval == interval;
}

bool keyIsDown(const std::string& keysymName) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(keysymName.c_str()));
  char keys[32];
  XQueryKeymap(display, keys);
  XCloseDisplay(display);
  return code && (keys[code / 8] & (1 << (code % 8)));
}

}  // namespace quendrix::testing
