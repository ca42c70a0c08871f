#include "XTestKeyboard.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <utility>
#include <thread>

#include "Platform/X11Common/X11ErrorTrap.h"

// Xlib last: it defines Status, Bool, None and friends.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quendrix::x11typing {
namespace {

// Applications read a key event with the keymap that is current when they
// process it, not when it was sent: a spare keycode reset or reused at once
// lost or swapped characters. 50 ms after the last event was always enough.
constexpr std::chrono::milliseconds kSpareHold{50};
constexpr std::chrono::milliseconds kModifierPoll{10};

using x11::ScopedErrorTrap;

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

}  // namespace

struct XTestKeyboard::Impl {
  Display* display = nullptr;
  bool xtest = false;
  int minKeycode = 0;
  int maxKeycode = 0;

  // Per run.
  std::vector<KeyCode> spare;                       // keycodes free to map
  std::map<KeyCode, std::vector<KeySym>> borrowed;  // original keysyms of keycodes we took
  std::map<char32_t, KeyCode> mapped;               // characters on spare keycodes
  bool capsWasLocked = false;
  bool inRun = false;

  KeyCode shiftKeycode() const { return XKeysymToKeycode(display, XK_Shift_L); }

  // The key and level that type each keysym without remapping, in the
  // keyboard group that is active for this run: level 0 or, with Shift,
  // level 1. Spare keycodes never count: our view of the map may still show
  // what a batch mapped there before.
  std::map<KeySym, std::pair<KeyCode, bool>> ownKeys;

  void readOwnKeys() {
    ownKeys.clear();
    XkbStateRec state;
    std::memset(&state, 0, sizeof state);
    if (XkbGetState(display, XkbUseCoreKbd, &state) != Success) return;
    XkbDescPtr xkb = XkbGetMap(display, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!xkb) return;
    for (const bool shifted : {false, true}) {
      const unsigned int mods = XkbBuildCoreState(shifted ? ShiftMask : 0, state.group);
      for (int code = minKeycode; code <= maxKeycode; ++code) {
        const KeyCode keycode = static_cast<KeyCode>(code);
        if (std::find(spare.begin(), spare.end(), keycode) != spare.end()) continue;
        unsigned int consumed = 0;
        KeySym sym = NoSymbol;
        if (!XkbTranslateKeyCode(xkb, keycode, mods, &consumed, &sym) || sym == NoSymbol) continue;
        ownKeys.emplace(sym, std::make_pair(keycode, shifted));  // unshifted keys first
      }
    }
    XkbFreeKeyboard(xkb, 0, True);
  }

  std::optional<std::pair<KeyCode, bool>> ownKey(KeySym sym) const {
    auto it = ownKeys.find(sym);
    if (it == ownKeys.end()) return std::nullopt;
    return it->second;
  }

  void findSpareKeycodes() {
    spare.clear();
    borrowed.clear();
    int perKeycode = 0;
    const int count = maxKeycode - minKeycode + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &perKeycode);
    if (!syms) return;
    for (int k = 0; k < count; ++k) {
      bool empty = true;
      for (int j = 0; j < perKeycode && empty; ++j) empty = syms[k * perKeycode + j] == NoSymbol;
      if (empty) spare.push_back(static_cast<KeyCode>(minKeycode + k));
    }
    if (spare.empty()) {
      // A full keyboard map: borrow the highest keycodes for the run and give
      // their keysyms back at the end.
      for (int k = count - 1; k >= 0 && count - k <= 4; --k) {
        const KeyCode code = static_cast<KeyCode>(minKeycode + k);
        borrowed[code].assign(syms + k * perKeycode, syms + (k + 1) * perKeycode);
        spare.insert(spare.begin(), code);
      }
    }
    XFree(syms);
  }

  // Sets one keysym per keycode, in as few requests as the keycodes allow:
  // every request makes each client reload its keymap.
  void setSingleKeysyms(const std::map<KeyCode, KeySym>& assignments) {
    auto it = assignments.begin();
    while (it != assignments.end()) {
      const KeyCode first = it->first;
      std::vector<KeySym> run;
      KeyCode next = first;
      while (it != assignments.end() && it->first == next && !borrowed.count(it->first)) {
        run.push_back(it->second);
        ++it;
        ++next;
      }
      if (run.empty()) {
        std::vector<KeySym> one{it->second};
        XChangeKeyboardMapping(display, it->first, 1, one.data(), 1);
        ++it;
        continue;
      }
      XChangeKeyboardMapping(display, first, 1, run.data(), static_cast<int>(run.size()));
    }
  }

  void resetSpares() {
    if (mapped.empty()) return;
    XSync(display, False);
    std::this_thread::sleep_for(kSpareHold);
    std::map<KeyCode, KeySym> cleared;
    for (const auto& [c, code] : mapped) {
      auto original = borrowed.find(code);
      if (original != borrowed.end()) {
        std::vector<KeySym> syms = original->second;
        XChangeKeyboardMapping(display, code, static_cast<int>(syms.size()), syms.data(), 1);
      } else {
        cleared[code] = NoSymbol;
      }
    }
    setSingleKeysyms(cleared);
    XSync(display, False);
    mapped.clear();
  }

  bool tap(KeyCode code, bool shifted) {
    const KeyCode shift = shifted ? shiftKeycode() : 0;
    if (shifted && !shift) return false;
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    const bool ok = XTestFakeKeyEvent(display, code, True, CurrentTime) &&
                    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    return ok;
  }

  std::vector<KeyCode> heldModifiers() {
    std::vector<KeyCode> held;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return held;
    char keys[32];
    XQueryKeymap(display, keys);
    for (int mod = 0; mod < 8; ++mod) {
      if (mod == LockMapIndex) continue;
      for (int i = 0; i < map->max_keypermod; ++i) {
        const KeyCode code = map->modifiermap[mod * map->max_keypermod + i];
        if (!code) continue;
        const KeySym sym = XkbKeycodeToKeysym(display, code, 0, 0);
        if (sym == XK_Num_Lock || sym == XK_Scroll_Lock || sym == XK_Caps_Lock || sym == XK_Shift_Lock) continue;
        if (keys[code / 8] & (1 << (code % 8))) held.push_back(code);
      }
    }
    XFreeModifiermap(map);
    return held;
  }
};

XTestKeyboard::XTestKeyboard() : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(nullptr);
  if (!impl_->display) return;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  impl_->xtest = XTestQueryExtension(impl_->display, &eventBase, &errorBase, &major, &minor);
  XDisplayKeycodes(impl_->display, &impl_->minKeycode, &impl_->maxKeycode);
}

XTestKeyboard::~XTestKeyboard() {
  if (!impl_->display) return;
  if (impl_->inRun) endRun();
  XCloseDisplay(impl_->display);
}

bool XTestKeyboard::available() const { return impl_->display && impl_->xtest; }

std::optional<unsigned long> XTestKeyboard::focusedWindow() {
  if (!impl_->display) return std::nullopt;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return static_cast<unsigned long>(focus);
}

std::optional<pid_t> XTestKeyboard::focusedProcess() {
  auto focus = focusedWindow();
  if (!focus) return std::nullopt;
  Display* d = impl_->display;
  ScopedErrorTrap trap(d);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  Window window = *focus;
  for (int depth = 0; window != None && depth < 32; ++depth) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && format == 32) {
      const pid_t pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
      return pid;
    }
    if (data) XFree(data);
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(d, window, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    if (parent == root) break;
    window = parent;
  }
  return std::nullopt;
}

bool XTestKeyboard::beginRun(std::chrono::milliseconds modifierWait) {
  if (!available()) return false;
  Impl& m = *impl_;
  // Take in the keyboard map changes announced since the last run (a layout
  // switch, our own spare keycodes), so our keysym lookups match the server.
  while (XPending(m.display)) {
    XEvent event;
    XNextEvent(m.display, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
  const auto deadline = std::chrono::steady_clock::now() + modifierWait;
  std::vector<KeyCode> held = m.heldModifiers();
  while (!held.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(kModifierPoll);
    held = m.heldModifiers();
  }
  // Typing with them down would send shortcuts to the application. Releasing
  // them for the user is no way out: the hotkey's own key, still held, would
  // then auto-repeat into the field as plain presses. So nothing is typed.
  if (!held.empty()) return false;

  XkbStateRec state;
  std::memset(&state, 0, sizeof state);
  m.capsWasLocked = XkbGetState(m.display, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
  if (m.capsWasLocked) XkbLockModifiers(m.display, XkbUseCoreKbd, LockMask, 0);
  m.findSpareKeycodes();
  m.readOwnKeys();
  m.mapped.clear();
  m.inRun = true;
  XSync(m.display, False);
  return true;
}

bool XTestKeyboard::needsSpare(char32_t codePoint) const {
  return isTypable(codePoint) && impl_->display && !impl_->ownKey(keysymFor(codePoint));
}

std::size_t XTestKeyboard::spareCapacity() const { return impl_->spare.size(); }

bool XTestKeyboard::mapSpares(const std::vector<char32_t>& codePoints) {
  Impl& m = *impl_;
  if (!m.inRun) return false;
  m.resetSpares();
  if (codePoints.size() > m.spare.size()) return false;
  ScopedErrorTrap trap(m.display);
  std::map<KeyCode, KeySym> assignments;
  for (std::size_t i = 0; i < codePoints.size(); ++i) {
    m.mapped[codePoints[i]] = m.spare[i];
    if (m.borrowed.count(m.spare[i])) {
      KeySym sym = keysymFor(codePoints[i]);
      XChangeKeyboardMapping(m.display, m.spare[i], 1, &sym, 1);
    } else {
      assignments[m.spare[i]] = keysymFor(codePoints[i]);
    }
  }
  m.setSingleKeysyms(assignments);
  return true;
}

void XTestKeyboard::releaseSpares() {
  Impl& m = *impl_;
  if (!m.inRun) return;
  ScopedErrorTrap trap(m.display);
  m.resetSpares();
}

bool XTestKeyboard::typeCodePoint(char32_t codePoint) {
  Impl& m = *impl_;
  if (!m.inRun) return false;
  if (!isTypable(codePoint)) return true;
  auto it = m.mapped.find(codePoint);
  if (it != m.mapped.end()) return m.tap(it->second, false);
  auto own = m.ownKey(keysymFor(codePoint));
  return own && m.tap(own->first, own->second);
}

bool XTestKeyboard::pressBackSpace() {
  Impl& m = *impl_;
  const KeyCode code = XKeysymToKeycode(m.display, XK_BackSpace);
  return m.inRun && code && m.tap(code, false);
}

void XTestKeyboard::flush() {
  if (impl_->display) XFlush(impl_->display);
}

void XTestKeyboard::endRun() {
  Impl& m = *impl_;
  if (!m.inRun) return;
  releaseSpares();
  if (m.capsWasLocked) XkbLockModifiers(m.display, XkbUseCoreKbd, LockMask, LockMask);
  XSync(m.display, False);
  m.inRun = false;
}

}  // namespace quendrix::x11typing
