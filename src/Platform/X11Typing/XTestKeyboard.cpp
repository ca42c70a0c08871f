#include "XTestKeyboard.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <set>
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

constexpr std::chrono::milliseconds kConfirmPoll{5};
// The first pings to a window after a remap: how long to wait for an answer
// before typing on, and how many go unanswered before it is not asked again.
constexpr std::chrono::milliseconds kFirstPingProbe{300};
constexpr int kUnansweredProbes = 3;
// A full keyboard map: how many of the highest keycodes a run borrows.
constexpr int kBorrowedKeycodes = 4;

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

  // Applications read a key event with the keymap that is current when they
  // get to it, not when it was sent: a spare keycode remapped while a busy
  // application still had keys typed on it queued lost or swapped them. So a
  // spare is remapped only when it is clean: unused since the application was
  // last seen to have processed our keys. Mappings stay between runs, so a
  // character typed again reuses its keycode without a new map.
  //
  // Each spare keycode carries two characters, one per shift level, and is
  // tapped with the level's modifier. A keycode given a single keysym is read
  // as a letter's lower and upper case (a capital "É" alone on a key types
  // "é" unshifted), so both levels are always set: an unused level repeats
  // the other one's keysym.
  struct Spare {
    KeyCode code = 0;
    KeySym sym[2] = {NoSymbol, NoSymbol};  // what we mapped at each level; NoSymbol when free
    bool dirty[2] = {false, false};        // typed on since the last confirmation
    std::vector<KeySym> original;          // a borrowed keycode's own keysyms
    bool borrowed() const { return !original.empty(); }
    bool mapped() const { return sym[0] != NoSymbol || sym[1] != NoSymbol; }
    // The two keysyms the keycode holds on the server.
    KeySym level(int l) const { return sym[l] != NoSymbol ? sym[l] : sym[1 - l]; }
  };
  std::vector<Spare> spares;
  std::chrono::steady_clock::time_point lastSpareUse{};
  std::chrono::milliseconds confirmWait{2000};
  long pingSerial = 0;
  // Windows that let a ping go unanswered for the whole bound: they are not
  // asked again (xterm and Qt list the protocol or not, and some never
  // answer).
  std::set<Window> silentWindows;
  std::set<Window> answeredWindows;
  std::map<Window, int> unansweredProbes;

  // Per run.
  bool capsWasLocked = false;
  bool inRun = false;

  bool isSpare(KeyCode code) const {
    return std::any_of(spares.begin(), spares.end(), [&](const Spare& s) { return s.code == code; });
  }
  // The spare and level that type `sym`.
  std::optional<std::pair<Spare*, int>> spareHolding(KeySym sym) {
    if (sym == NoSymbol) return std::nullopt;
    for (auto& s : spares) {
      for (int l = 0; l < 2; ++l) {
        if (s.sym[l] == sym) return std::make_pair(&s, l);
      }
    }
    return std::nullopt;
  }
  bool anyDirty() const {
    return std::any_of(spares.begin(), spares.end(), [](const Spare& s) { return s.dirty[0] || s.dirty[1]; });
  }
  void markAllClean() {
    for (auto& s : spares) s.dirty[0] = s.dirty[1] = false;
  }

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
        if (isSpare(keycode) || std::find(heldKeys.begin(), heldKeys.end(), keycode) != heldKeys.end()) continue;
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

  // Finds the keycodes we may map: empty ones, and the ones that still hold
  // exactly what we mapped there (a layout switch replaces the whole map).
  // With no empty keycode at all, borrows the highest few for the run.
  void refreshSpares() {
    int perKeycode = 0;
    const int count = maxKeycode - minKeycode + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &perKeycode);
    if (!syms) return;
    std::vector<Spare> next;
    for (int k = 0; k < count; ++k) {
      const KeyCode code = static_cast<KeyCode>(minKeycode + k);
      const KeySym* entries = syms + k * perKeycode;
      auto old = std::find_if(spares.begin(), spares.end(), [&](const Spare& s) { return s.code == code; });
      const bool empty = std::all_of(entries, entries + perKeycode, [](KeySym e) { return e == NoSymbol; });
      // The server shows a keycode of one group in every group's columns.
      const bool ours = old != spares.end() && !old->borrowed() && old->mapped() && perKeycode >= 2 &&
                        entries[0] == old->level(0) && entries[1] == old->level(1) &&
                        std::all_of(entries, entries + perKeycode, [&](KeySym e) {
                          return e == NoSymbol || e == old->level(0) || e == old->level(1);
                        });
      if (ours) {
        next.push_back(*old);
      } else if (empty) {
        Spare spare;
        spare.code = code;
        if (old != spares.end()) {
          spare.dirty[0] = old->dirty[0];
          spare.dirty[1] = old->dirty[1];
        }
        next.push_back(spare);
      }
    }
    if (next.empty()) {
      for (int k = count - 1; k >= 0 && count - k <= kBorrowedKeycodes; --k) {
        Spare spare;
        spare.code = static_cast<KeyCode>(minKeycode + k);
        spare.original.assign(syms + k * perKeycode, syms + (k + 1) * perKeycode);
        next.insert(next.begin(), spare);
      }
    }
    XFree(syms);
    spares = std::move(next);
  }

  // Sets the two levels of each keycode, in as few requests as the keycodes
  // allow: every request makes each client reload its keymap.
  void setLevels(const std::map<KeyCode, std::pair<KeySym, KeySym>>& assignments) {
    auto it = assignments.begin();
    while (it != assignments.end()) {
      const KeyCode first = it->first;
      std::vector<KeySym> run;
      KeyCode next = first;
      while (it != assignments.end() && it->first == next) {
        run.push_back(it->second.first);
        run.push_back(it->second.second);
        ++it;
        ++next;
      }
      XChangeKeyboardMapping(display, first, 2, run.data(), static_cast<int>(run.size() / 2));
    }
  }

  // The focused window or its nearest ancestor below the root for which
  // `matches` holds.
  std::optional<Window> focusedOrAncestor(const std::function<bool(Window)>& matches) {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    if (focus == None || focus == PointerRoot) return std::nullopt;
    ScopedErrorTrap trap(display);
    Window window = focus;
    for (int depth = 0; window != None && depth < 32; ++depth) {
      if (matches(window)) return window;
      Window root = None, parent = None;
      Window* children = nullptr;
      unsigned int n = 0;
      if (!XQueryTree(display, window, &root, &parent, &children, &n)) break;
      if (children) XFree(children);
      if (parent == root) break;
      window = parent;
    }
    return std::nullopt;
  }

  // The top-level window that has focus and answers _NET_WM_PING.
  std::optional<Window> pingTarget() {
    const Atom ping = XInternAtom(display, "_NET_WM_PING", False);
    return focusedOrAncestor([&](Window window) {
      Atom* protocols = nullptr;
      int count = 0;
      if (!XGetWMProtocols(display, window, &protocols, &count)) return false;
      const bool answers = std::find(protocols, protocols + count, ping) != protocols + count;
      XFree(protocols);
      return answers;
    });
  }

  // Drops what our connection received (our ping replies, structure
  // events), taking in keyboard map changes on the way.
  void drainEvents() {
    while (XPending(display)) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
    }
  }

  // Waits until the application has processed every key typed so far: it
  // shows the text (`shown`), or it answers a ping sent after the keys, which
  // it reads from the same queue in order. False after `confirmWait`.
  bool awaitProcessed(const std::function<bool()>& shown) {
    // Keys typed longer ago than the bound count as read.
    if (std::chrono::steady_clock::now() - lastSpareUse >= confirmWait) markAllClean();
    if (!anyDirty()) return true;
    const bool confirmed = confirmRead(shown);
    markAllClean();
    return confirmed;
  }

  // Waits until the application has read every event sent so far: `shown`
  // holds, or the focused window answers a ping sent now (it reads its
  // queue in order). False after `confirmWait`; a window that let the whole
  // bound pass is then not pinged again when `markSilent`.
  bool confirmRead(const std::function<bool()>& shown, bool markSilent = true) {
    const auto deadline = std::chrono::steady_clock::now() + confirmWait;
    const Window root = DefaultRootWindow(display);
    const Atom protocolsAtom = XInternAtom(display, "WM_PROTOCOLS", False);
    const Atom pingAtom = XInternAtom(display, "_NET_WM_PING", False);
    const long serial = ++pingSerial;
    std::optional<Window> target = pingTarget();
    if (target && silentWindows.count(*target)) target.reset();
    if (target) {
      ScopedErrorTrap trap(display);
      XSelectInput(display, root, SubstructureNotifyMask);
      XEvent ping;
      std::memset(&ping, 0, sizeof ping);
      ping.xclient.type = ClientMessage;
      ping.xclient.window = *target;
      ping.xclient.message_type = protocolsAtom;
      ping.xclient.format = 32;
      ping.xclient.data.l[0] = static_cast<long>(pingAtom);
      ping.xclient.data.l[1] = serial;
      ping.xclient.data.l[2] = static_cast<long>(*target);
      XSendEvent(display, *target, False, NoEventMask, &ping);
      XFlush(display);
    }
    bool confirmed = false;
    bool pinged = false;
    while (!confirmed) {
      if (shown && shown()) {
        confirmed = true;
        break;
      }
      while (target && XPending(display)) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
        if (event.type == ClientMessage && event.xclient.message_type == protocolsAtom &&
            static_cast<Atom>(event.xclient.data.l[0]) == pingAtom && event.xclient.data.l[1] == serial) {
          confirmed = true;
          pinged = true;
        }
      }
      if (confirmed || std::chrono::steady_clock::now() >= deadline) break;
      pollfd fd{ConnectionNumber(display), POLLIN, 0};
      ::poll(&fd, 1, static_cast<int>(kConfirmPoll.count()));
    }
    if (target) {
      ScopedErrorTrap trap(display);
      XSelectInput(display, root, NoEventMask);
      XSync(display, False);
      drainEvents();
      if (pinged) answeredWindows.insert(*target);
      if (!confirmed && markSilent) silentWindows.insert(*target);
    }
    return confirmed;
  }

  // After a keycode was given new keysyms, whether the application has taken
  // in the new map before a key on it goes: one that reads keys on another
  // thread than the map change (Chromium) otherwise types the old keysym.
  // Only a ping can tell, and only applications that answer one are asked.
  // A window that has not answered yet gets a short probe (Qt lists the
  // protocol and does not answer): a few unanswered probes make it silent.
  void awaitNewMap() {
    std::optional<Window> target = pingTarget();
    if (!target || silentWindows.count(*target)) return;
    bool answered = false;
    if (answeredWindows.count(*target)) {
      answered = confirmRead({});
    } else {
      const auto bound = confirmWait;
      confirmWait = std::min(confirmWait, kFirstPingProbe);
      answered = confirmRead({}, false);
      confirmWait = bound;
      if (!answered && ++unansweredProbes[*target] >= kUnansweredProbes) silentWindows.insert(*target);
    }
    // The answer also says every key typed before it was read.
    if (answered) markAllClean();
  }

  // Gives borrowed keycodes their own keysyms back once the application has
  // read what was typed on them. False when that could not be confirmed
  // (they are given back all the same: they belong to the user's keyboard).
  bool restoreBorrowed(const std::function<bool()>& shown) {
    const bool any = std::any_of(spares.begin(), spares.end(),
                                 [](const Spare& s) { return s.borrowed() && s.mapped(); });
    if (!any) return true;
    const bool confirmed = awaitProcessed(shown);
    ScopedErrorTrap trap(display);
    for (auto& s : spares) {
      if (!s.borrowed() || !s.mapped()) continue;
      std::vector<KeySym> syms = s.original;
      XChangeKeyboardMapping(display, s.code, static_cast<int>(syms.size()), syms.data(), 1);
      s.sym[0] = s.sym[1] = NoSymbol;
    }
    XSync(display, False);
    return confirmed;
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

  // Keys other than modifiers that are down: the main key of a hotkey the
  // user holds.
  std::vector<KeyCode> heldOtherKeys() {
    std::vector<KeyCode> held;
    XModifierKeymap* map = XGetModifierMapping(display);
    char keys[32];
    XQueryKeymap(display, keys);
    for (int code = std::max(minKeycode, 8); code <= maxKeycode && code < 256; ++code) {
      if (!(keys[code / 8] & (1 << (code % 8)))) continue;
      bool modifier = false;
      for (int i = 0; map && i < 8 * map->max_keypermod && !modifier; ++i) modifier = map->modifiermap[i] == code;
      if (!modifier) held.push_back(static_cast<KeyCode>(code));
    }
    if (map) XFreeModifiermap(map);
    return held;
  }

  // What a run changed for the user's held hotkey, put back by restoreHeld().
  std::vector<KeyCode> releasedModifiers;
  std::vector<KeyCode> repeatSwitchedOff;
  // Keys the user holds: a press of a key that is down (a Space of the
  // text while Ctrl+Alt+Space is held) is dropped, so their characters go on
  // spare keycodes.
  std::vector<KeyCode> heldKeys;

  static void setAutoRepeat(Display* d, KeyCode code, int mode) {
    XKeyboardControl control;
    std::memset(&control, 0, sizeof control);
    control.key = code;
    control.auto_repeat_mode = mode;
    XChangeKeyboardControl(d, KBKey | KBAutoRepeatMode, &control);
  }

  // A keycode with no keysym at all that is not down: a tap of it types
  // nothing and is no shortcut.
  std::optional<KeyCode> emptyKeycode() {
    int perKeycode = 0;
    const int count = maxKeycode - minKeycode + 1;
    KeySym* syms = XGetKeyboardMapping(display, static_cast<KeyCode>(minKeycode), count, &perKeycode);
    if (!syms) return std::nullopt;
    char keys[32];
    XQueryKeymap(display, keys);
    std::optional<KeyCode> found;
    for (int k = count - 1; k >= 0 && !found; --k) {
      const KeyCode code = static_cast<KeyCode>(minKeycode + k);
      const KeySym* entries = syms + k * perKeycode;
      if (!(keys[code / 8] & (1 << (code % 8))) &&
          std::all_of(entries, entries + perKeycode, [](KeySym e) { return e == NoSymbol; })) {
        found = code;
      }
    }
    XFree(syms);
    return found;
  }

  // Switching a held key's auto-repeat off does not stop a repeat that is
  // already running: the server decides at the press whether a key repeats,
  // and ends that repeat only at the key's release or when another key that
  // repeats goes down (whose own repeat then ends at its release). Without
  // the modifiers, each repeat of a held Space types a space until our first
  // key goes down, later still when that key waits for a spare keycode to be
  // mapped. So, while the modifiers are still down (a repeat then is a
  // shortcut, which types nothing), an empty keycode set to repeat is tapped.
  void endRunningRepeat(const XKeyboardState& state) {
    const std::optional<KeyCode> code = emptyKeycode();
    if (!code) return;
    const bool repeats = state.auto_repeats[*code / 8] & (1 << (*code % 8));
    if (!repeats) setAutoRepeat(display, *code, AutoRepeatModeOn);
    XTestFakeKeyEvent(display, *code, True, CurrentTime);
    XTestFakeKeyEvent(display, *code, False, CurrentTime);
    if (!repeats) setAutoRepeat(display, *code, AutoRepeatModeOff);
  }

  // The user holds a hotkey with modifiers (Ctrl+Alt+Space in hold mode):
  // typed letters would become shortcuts. Its other keys stop repeating for
  // the run (a Space repeating without the modifiers would type spaces), then
  // the modifiers are released. False, with everything put back, when a
  // modifier stays down (the server ignores a release from another device).
  bool releaseHeld() {
    heldKeys.clear();
    std::vector<KeyCode> modifiers = heldModifiers();
    if (modifiers.empty()) return true;
    heldKeys = heldOtherKeys();
    ScopedErrorTrap trap(display);
    XKeyboardState state;
    std::memset(&state, 0, sizeof state);
    XGetKeyboardControl(display, &state);
    for (const KeyCode code : heldKeys) {
      if (state.global_auto_repeat == AutoRepeatModeOn && (state.auto_repeats[code / 8] & (1 << (code % 8)))) {
        setAutoRepeat(display, code, AutoRepeatModeOff);
        repeatSwitchedOff.push_back(code);
      }
    }
    if (!heldKeys.empty() && state.global_auto_repeat == AutoRepeatModeOn) endRunningRepeat(state);
    for (const KeyCode code : modifiers) {
      XTestFakeKeyEvent(display, code, False, CurrentTime);
      releasedModifiers.push_back(code);
    }
    XSync(display, False);
    const std::vector<KeyCode> still = heldModifiers();
    if (still.empty()) return true;
    for (const KeyCode code : still) {
      releasedModifiers.erase(std::remove(releasedModifiers.begin(), releasedModifiers.end(), code),
                              releasedModifiers.end());
    }
    restoreHeld();
    return false;
  }

  void restoreHeld() {
    if (releasedModifiers.empty() && repeatSwitchedOff.empty()) return;
    ScopedErrorTrap trap(display);
    for (const KeyCode code : releasedModifiers) XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (const KeyCode code : repeatSwitchedOff) setAutoRepeat(display, code, AutoRepeatModeOn);
    releasedModifiers.clear();
    repeatSwitchedOff.clear();
    XSync(display, False);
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
  Impl& m = *impl_;
  if (!m.display) return;
  if (m.inRun) endRun({});
  // Give the spare keycodes back empty, once the application has read what
  // was typed on them.
  m.awaitProcessed({});
  std::map<KeyCode, std::pair<KeySym, KeySym>> cleared;
  for (const auto& s : m.spares) {
    if (!s.borrowed() && s.mapped()) cleared[s.code] = {NoSymbol, NoSymbol};
  }
  {
    ScopedErrorTrap trap(m.display);
    m.setLevels(cleared);
    XSync(m.display, False);
  }
  XCloseDisplay(m.display);
}

void XTestKeyboard::setConfirmWait(std::chrono::milliseconds wait) { impl_->confirmWait = wait; }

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
  if (!impl_->display) return std::nullopt;
  Display* d = impl_->display;
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  std::optional<pid_t> pid;
  impl_->focusedOrAncestor([&](Window window) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
            Success &&
        data && items == 1 && format == 32) {
      pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data) XFree(data);
    return pid.has_value();
  });
  return pid;
}

std::vector<std::string> XTestKeyboard::focusedWindowClass() {
  std::vector<std::string> names;
  if (!impl_->display) return names;
  impl_->focusedOrAncestor([&](Window window) {
    XClassHint hint{};
    if (!XGetClassHint(impl_->display, window, &hint)) return false;
    if (hint.res_name) names.emplace_back(hint.res_name);
    if (hint.res_class) names.emplace_back(hint.res_class);
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
    return true;
  });
  return names;
}

bool XTestKeyboard::userModifiersHeld() {
  if (!available()) return false;
  return !impl_->heldModifiers().empty();
}

bool XTestKeyboard::beginRun() {
  if (!available()) return false;
  Impl& m = *impl_;
  // Take in the keyboard map changes announced since the last run (a layout
  // switch, our own spare keycodes), so our keysym lookups match the server.
  m.drainEvents();
  if (!m.releaseHeld()) return false;

  XkbStateRec state;
  std::memset(&state, 0, sizeof state);
  m.capsWasLocked = XkbGetState(m.display, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
  if (m.capsWasLocked) XkbLockModifiers(m.display, XkbUseCoreKbd, LockMask, 0);
  m.refreshSpares();
  m.readOwnKeys();
  m.inRun = true;
  XSync(m.display, False);
  return true;
}

bool XTestKeyboard::needsSpare(char32_t codePoint) const {
  return isTypable(codePoint) && impl_->display && !impl_->ownKey(keysymFor(codePoint));
}

std::size_t XTestKeyboard::mapAhead(std::u32string_view upcoming) {
  Impl& m = *impl_;
  if (!m.inRun) return 0;
  if (std::chrono::steady_clock::now() - m.lastSpareUse >= m.confirmWait) m.awaitProcessed({});
  // Slots (keycode and level) reserved for characters ahead.
  std::vector<std::array<bool, 2>> reserved(m.spares.size(), {false, false});
  std::set<std::size_t> changed;
  std::size_t count = 0;
  const std::size_t none = m.spares.size();
  for (const char32_t c : upcoming) {
    if (!needsSpare(c)) {
      ++count;
      continue;
    }
    const KeySym sym = keysymFor(c);
    std::size_t chosen = none;
    int level = 0;
    for (std::size_t i = 0; i < m.spares.size() && chosen == none; ++i) {
      for (int l = 0; l < 2 && chosen == none; ++l) {
        if (m.spares[i].sym[l] == sym) chosen = i, level = l;
      }
    }
    if (chosen == none) {
      // A clean slot that nothing ahead needs, free ones first.
      for (int pass = 0; pass < 2 && chosen == none; ++pass) {
        for (std::size_t i = 0; i < m.spares.size() && chosen == none; ++i) {
          for (int l = 0; l < 2 && chosen == none; ++l) {
            const auto& s = m.spares[i];
            if (!reserved[i][l] && !s.dirty[l] && (pass == 1 || s.sym[l] == NoSymbol)) chosen = i, level = l;
          }
        }
      }
      if (chosen == none) break;
      m.spares[chosen].sym[level] = sym;
      changed.insert(chosen);
    }
    reserved[chosen][level] = true;
    ++count;
  }
  if (!changed.empty()) {
    std::map<KeyCode, std::pair<KeySym, KeySym>> assignments;
    for (const std::size_t i : changed) assignments[m.spares[i].code] = {m.spares[i].level(0), m.spares[i].level(1)};
    {
      ScopedErrorTrap trap(m.display);
      m.setLevels(assignments);
      // Qt 5 builds a fresh keyboard state when the map changes and reads
      // the next keys in the first layout until a state change tells it the
      // active one ("." of a Russian layout arrived as "/" in KWrite): a tap
      // of Shift is such a change, and types nothing.
      if (const KeyCode shift = m.shiftKeycode()) {
        XTestFakeKeyEvent(m.display, shift, True, CurrentTime);
        XTestFakeKeyEvent(m.display, shift, False, CurrentTime);
      }
      XSync(m.display, False);
    }
    m.awaitNewMap();
  }
  return count;
}

bool XTestKeyboard::awaitProcessed(const std::function<bool()>& shown) { return impl_->awaitProcessed(shown); }

bool XTestKeyboard::answersPings() {
  if (!impl_->display) return false;
  auto target = impl_->pingTarget();
  return target && !impl_->silentWindows.count(*target);
}

void XTestKeyboard::assumeProcessedAfter(std::chrono::milliseconds pause) {
  Impl& m = *impl_;
  if (!m.display || !m.anyDirty()) return;
  XSync(m.display, False);
  std::this_thread::sleep_for(pause);
  m.markAllClean();
}

bool XTestKeyboard::typeCodePoint(char32_t codePoint) {
  Impl& m = *impl_;
  if (!m.inRun) return false;
  if (!isTypable(codePoint)) return true;
  if (auto spare = m.spareHolding(keysymFor(codePoint))) {
    auto [holder, level] = *spare;
    holder->dirty[level] = true;
    m.lastSpareUse = std::chrono::steady_clock::now();
    return m.tap(holder->code, level == 1);
  }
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

bool XTestKeyboard::endRun(const std::function<bool()>& shown) {
  Impl& m = *impl_;
  if (!m.inRun) return true;
  XFlush(m.display);
  const bool restored = m.restoreBorrowed(shown);
  if (m.capsWasLocked) XkbLockModifiers(m.display, XkbUseCoreKbd, LockMask, LockMask);
  m.restoreHeld();
  XSync(m.display, False);
  m.inRun = false;
  return restored;
}

}  // namespace quendrix::x11typing
