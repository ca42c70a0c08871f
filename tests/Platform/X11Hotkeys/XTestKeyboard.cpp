#include "XTestKeyboard.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XTest.h>

namespace quendrix::testing {
struct XTestKeyboard::Impl {
  Display* display = nullptr;
  Window window = 0;
  std::map<KeySym, int> pressesInWindow;
  XDevice* keyboardDevice = nullptr;

  XDevice* ownKeyboard() {
    if (keyboardDevice) return keyboardDevice;
    int count = 0;
    XDeviceInfo* devices = XListInputDevices(display, &count);
    for (int i = 0; i < count; ++i) {
      std::string name = devices[i].name;
      if (devices[i].use == IsXExtensionKeyboard && name.find("XTEST") == std::string::npos) {
        keyboardDevice = XOpenDevice(display, devices[i].id);
        break;
      }
    }
    XFreeDeviceList(devices);
    return keyboardDevice;
  }
  bool fakeOnDevice(KeyCode keycode, bool down) {
    XDevice* device = ownKeyboard();
    if (!device) return false;
    XTestFakeDeviceKeyEvent(display, device, keycode, down ? True : False, nullptr, 0, CurrentTime);
    XSync(display, False);
    return true;
  }
  struct SavedKey {
    KeyCode keycode;
    std::vector<KeySym> symbols;
  };
  std::vector<SavedKey> saved;
  int symbolsPerKeycode = 0;

  KeyCode keycodeOf(const std::string& name) {
    return XKeysymToKeycode(display, XStringToKeysym(name.c_str()));
  }
  void fake(KeyCode keycode, bool down) {
    XTestFakeKeyEvent(display, keycode, down ? True : False, CurrentTime);
    XSync(display, False);
  }
  void pump() {
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == KeyPress && event.xkey.window == window) {
        ++pressesInWindow[XLookupKeysym(&event.xkey, 0)];
      }
    }
  }
};

XTestKeyboard::XTestKeyboard(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
  if (!impl_->display) perror(("XOpenDisplay " + display).c_str());
}

XTestKeyboard::~XTestKeyboard() {
  if (!impl_->display) return;
  restoreMapping();
  if (impl_->keyboardDevice) XCloseDevice(impl_->display, impl_->keyboardDevice);
  if (impl_->window) XDestroyWindow(impl_->display, impl_->window);
  XCloseDisplay(impl_->display);
}

bool XTestKeyboard::ok() const { return impl_->display != nullptr; }

bool XTestKeyboard::keyRepeats(const std::string& keysym) {
  const KeyCode code = impl_->keycodeOf(keysym);
  XKeyboardState state;
  std::memset(&state, 0, sizeof state);
  XGetKeyboardControl(impl_->display, &state);
  return state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[code / 8] & (1 << (code % 8))) != 0;
}

void XTestKeyboard::setKeyRepeats(const std::string& keysym, bool on) {
  XKeyboardControl control;
  std::memset(&control, 0, sizeof control);
  control.key = impl_->keycodeOf(keysym);
  control.auto_repeat_mode = on ? AutoRepeatModeOn : AutoRepeatModeOff;
  XChangeKeyboardControl(impl_->display, KBKey | KBAutoRepeatMode, &control);
  XSync(impl_->display, False);
}

unsigned XTestKeyboard::repeatInterval() {
  unsigned delay = 0, interval = 0;
  XkbGetAutoRepeatRate(impl_->display, XkbUseCoreKbd, &delay, &interval);
  return interval;
}

void XTestKeyboard::pressTogether(const std::vector<std::string>& keysyms) {
  for (const auto& keysym : keysyms) XTestFakeKeyEvent(impl_->display, impl_->keycodeOf(keysym), True, CurrentTime);
  XSync(impl_->display, False);
}

int XTestKeyboard::keycode(const std::string& keysym) { return impl_->keycodeOf(keysym); }

void XTestKeyboard::press(const std::string& keysym) { impl_->fake(impl_->keycodeOf(keysym), true); }
void XTestKeyboard::release(const std::string& keysym) { impl_->fake(impl_->keycodeOf(keysym), false); }
void XTestKeyboard::tap(const std::string& keysym) {
  press(keysym);
  release(keysym);
}
bool XTestKeyboard::pressOnKeyboardDevice(const std::string& keysym) {
  return impl_->fakeOnDevice(impl_->keycodeOf(keysym), true);
}
bool XTestKeyboard::releaseOnKeyboardDevice(const std::string& keysym) {
  return impl_->fakeOnDevice(impl_->keycodeOf(keysym), false);
}
void XTestKeyboard::pressKeycode(int keycode) { impl_->fake(static_cast<KeyCode>(keycode), true); }
void XTestKeyboard::releaseKeycode(int keycode) { impl_->fake(static_cast<KeyCode>(keycode), false); }

bool XTestKeyboard::grabWithCtrlAlt(const std::string& keysym) {
  static int errors = 0;
  errors = 0;
  auto handler = XSetErrorHandler([](Display*, XErrorEvent*) {
    ++errors;
    return 0;
  });
  XGrabKey(impl_->display, impl_->keycodeOf(keysym), ControlMask | Mod1Mask, DefaultRootWindow(impl_->display), False,
           GrabModeAsync, GrabModeAsync);
  XSync(impl_->display, False);
  XSetErrorHandler(handler);
  return errors == 0;
}

void XTestKeyboard::createFocusedWindow() {
  Display* d = impl_->display;
  impl_->window = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 100, 0, 0, 0);
  XSelectInput(d, impl_->window, KeyPressMask | ExposureMask | StructureNotifyMask);
  XMapWindow(d, impl_->window);
  XSync(d, False);
  for (;;) {
    XEvent event;
    XNextEvent(d, &event);
    if (event.type == MapNotify && event.xmap.window == impl_->window) break;
  }
  XSetInputFocus(d, impl_->window, RevertToParent, CurrentTime);
  XSync(d, False);
}

int XTestKeyboard::keyPressesInWindow(const std::string& keysym) {
  impl_->pump();
  return impl_->pressesInWindow[XStringToKeysym(keysym.c_str())];
}

int XTestKeyboard::moveKeysymToSpareKeycode(const std::string& keysym) {
  Display* d = impl_->display;
  int minKeycode = 0, maxKeycode = 0;
  XDisplayKeycodes(d, &minKeycode, &maxKeycode);
  int perKeycode = 0;
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minKeycode), maxKeycode - minKeycode + 1, &perKeycode);
  impl_->symbolsPerKeycode = perKeycode;
  KeySym target = XStringToKeysym(keysym.c_str());
  int original = 0, spare = 0;
  for (int code = minKeycode; code <= maxKeycode; ++code) {
    KeySym* row = map + (code - minKeycode) * perKeycode;
    bool empty = true;
    for (int i = 0; i < perKeycode; ++i) {
      if (row[i] == target && !original) original = code;
      if (row[i] != NoSymbol) empty = false;
    }
    if (empty && !spare && code > 8) spare = code;
  }
  if (!original || !spare) {
    XFree(map);
    return 0;
  }
  for (int code : {original, spare}) {
    KeySym* row = map + (code - minKeycode) * perKeycode;
    impl_->saved.push_back({static_cast<KeyCode>(code), std::vector<KeySym>(row, row + perKeycode)});
  }
  std::vector<KeySym> cleared(perKeycode, NoSymbol);
  std::vector<KeySym> moved(perKeycode, NoSymbol);
  moved[0] = target;
  XChangeKeyboardMapping(d, original, perKeycode, cleared.data(), 1);
  XChangeKeyboardMapping(d, spare, perKeycode, moved.data(), 1);
  XSync(d, False);
  XFree(map);
  return spare;
}

void XTestKeyboard::restoreMapping() {
  for (auto& key : impl_->saved) {
    XChangeKeyboardMapping(impl_->display, key.keycode, impl_->symbolsPerKeycode, key.symbols.data(), 1);
  }
  impl_->saved.clear();
  XSync(impl_->display, False);
}

bool XTestKeyboard::lockModifierOn(const std::string& lockKeysym) {
  XkbStateRec state{};
  XkbGetState(impl_->display, XkbUseCoreKbd, &state);
  if (lockKeysym == "Caps_Lock") return state.locked_mods & LockMask;
  KeyCode numLock = impl_->keycodeOf("Num_Lock");
  XModifierKeymap* modifiers = XGetModifierMapping(impl_->display);
  unsigned mask = 0;
  for (int row = 0; row < 8; ++row) {
    for (int i = 0; i < modifiers->max_keypermod; ++i) {
      if (modifiers->modifiermap[row * modifiers->max_keypermod + i] == numLock) mask = 1u << row;
    }
  }
  XFreeModifiermap(modifiers);
  return mask && (state.locked_mods & mask);
}

}  // namespace quendrix::testing
