#include "XTestKeyboard.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "ClientConnections.h"
#include "Platform/Processes/ProcessActivity.h"
#include "Platform/X11Common/X11ErrorTrap.h"

// Xlib last: it defines Status, Bool, None and friends.
#include "FocusedWindow.h"
#include "HeldHotkey.h"
#include "OwnKeys.h"
#include "ReadConfirmation.h"
#include "SpareKeycodes.h"
#include "Platform/X11Common/WindowOwner.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quendrix::x11typing {
namespace {

using x11::ScopedErrorTrap;
using x11::onThisMachine;

struct KeycodeRange {
  int min = 0;
  int max = 0;
};

KeycodeRange keycodeRange(Display* display) {
  KeycodeRange range;
  if (display) XDisplayKeycodes(display, &range.min, &range.max);
  return range;
}

// The _NET_WM_PID of `window`, when it has one.
std::optional<pid_t> netWmPid(Display* display, Atom pidAtom, Window window) {
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<pid_t> pid;
  if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after, &data) ==
          Success &&
      data && items == 1 && format == 32) {
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  }
  if (data) XFree(data);
  return pid;
}

bool processExists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// The id `pid` has in the innermost pid namespace it runs in (a sandbox's),
// when that is not ours.
std::optional<pid_t> idInItsOwnNamespace(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("NSpid:")) continue;
    std::istringstream ids(line.substr(6));
    std::vector<pid_t> chain;
    for (pid_t id = 0; ids >> id;) chain.push_back(id);
    if (chain.size() > 1) return chain.back();
    return std::nullopt;
  }
  return std::nullopt;
}

bool offersXTest(Display* display) {
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  return display && XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
}

}  // namespace

struct XTestKeyboard::Impl {
  explicit Impl(Display* d)
      : display(d),
        xtest(offersXTest(d)),
        keycodes(keycodeRange(d)),
        held(d, keycodes.min, keycodes.max, [this](KeyCode code) { pressed(code); }),
        spares(d, keycodes.min, keycodes.max),
        reads(d) {}

  Display* display;
  bool xtest;
  KeycodeRange keycodes;
  HeldHotkey held;
  SpareKeycodes spares;
  ReadConfirmation reads;
  OwnKeys own;
  x11::WindowOwner owners{display};

  std::function<void(unsigned char)> pressObserver;
  void pressed(KeyCode code) {
    if (pressObserver) pressObserver(code);
  }

  // Per run.
  bool capsWasLocked = false;
  bool inRun = false;

  KeyCode shiftKeycode() const { return XKeysymToKeycode(display, XK_Shift_L); }

  // Waits until the application has processed every key typed so far: it
  // shows the text (`shown`), or it answers a ping sent after the keys, which
  // it reads from the same queue in order. False after the bound.
  bool awaitProcessed(const std::function<bool()>& shown) {
    // Keys typed longer ago than the bound count as read.
    if (std::chrono::steady_clock::now() - spares.lastUse() >= reads.bound()) spares.markAllClean();
    if (!spares.anyDirty()) return true;
    const bool confirmed = reads.confirmRead(shown);
    spares.markAllClean();
    return confirmed;
  }

  // Gives borrowed keycodes their own keysyms back once the application has
  // read what was typed on them. False when that could not be confirmed
  // (they are given back all the same: they belong to the user's keyboard).
  bool restoreBorrowed(const std::function<bool()>& shown) {
    if (!spares.anyBorrowedMapped()) return true;
    const bool confirmed = awaitProcessed(shown);
    ScopedErrorTrap trap(display);
    spares.giveBorrowedBack();
    XSync(display, False);
    return confirmed;
  }

  bool tap(KeyCode code, bool shifted) {
    const KeyCode shift = shifted ? shiftKeycode() : 0;
    if (shifted && !shift) return false;
    if (shifted) XTestFakeKeyEvent(display, shift, True, CurrentTime);
    pressed(code);
    const bool ok = XTestFakeKeyEvent(display, code, True, CurrentTime) &&
                    XTestFakeKeyEvent(display, code, False, CurrentTime);
    if (shifted) XTestFakeKeyEvent(display, shift, False, CurrentTime);
    return ok;
  }
};

XTestKeyboard::XTestKeyboard() : impl_(std::make_unique<Impl>(XOpenDisplay(nullptr))) {}

XTestKeyboard::~XTestKeyboard() {
  Impl& m = *impl_;
  if (!m.display) return;
  if (m.inRun) endRun({});
  // Give the spare keycodes back empty, once the application has read what
  // was typed on them.
  m.awaitProcessed({});
  {
    ScopedErrorTrap trap(m.display);
    m.spares.setLevels(m.spares.clearing());
    XSync(m.display, False);
  }
  XCloseDisplay(m.display);
}

void XTestKeyboard::setPressObserver(std::function<void(unsigned char)> observer) {
  impl_->pressObserver = std::move(observer);
}

void XTestKeyboard::setConfirmWait(std::chrono::milliseconds wait) { impl_->reads.setBound(wait); }

bool XTestKeyboard::available() const { return impl_->display && impl_->xtest; }

std::optional<unsigned long> XTestKeyboard::focusedWindow() {
  if (!impl_->display) return std::nullopt;
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(impl_->display, &focus, &revert);
  if (focus == None || focus == PointerRoot) return std::nullopt;
  return static_cast<unsigned long>(focus);
}

// _NET_WM_PID comes first where it names a live process: it is the
// program's own word about itself, it names the program even where another
// local process holds its connection (a proxy, an ssh -X to this machine),
// and it is the process the program registers on the accessibility bus
// under. The X server is asked about windows without one (many terminals,
// older toolkits), with one that names no process here, and with one a
// sandboxed program gave as its id in a pid namespace of its own, which
// names another process here (1 is init).
std::optional<pid_t> XTestKeyboard::focusedProcess() {
  if (!impl_->display) return std::nullopt;
  Display* d = impl_->display;
  // Any of the windows may vanish meanwhile.
  ScopedErrorTrap trap(d);
  const Atom pidAtom = XInternAtom(d, "_NET_WM_PID", False);
  std::optional<pid_t> said;
  const auto saying = focusedOrAncestor(d, [&](Window window) {
    said = netWmPid(d, pidAtom, window);
    return said.has_value();
  });
  // A process of the machine the window's program runs on.
  if (said && !onThisMachine(d, *saying)) return std::nullopt;
  if (said) {
    const auto owner = impl_->owners.of(*saying);
    if (owner && *owner != *said && idInItsOwnNamespace(*owner) == said) return owner;
    if (processExists(*said)) return said;
  }
  const auto focus = focusedWindow();
  if (!focus) return std::nullopt;
  const auto owner = impl_->owners.of(*focus);
  if (!owner) return std::nullopt;
  // The connection of a program shown over ssh -X is the local ssh's: the
  // program's top-level window says where it runs. A window manager's frame
  // around it is not the program's word.
  const auto machineWindow = focusedOrAncestor(d, [&](Window window) { return x11::namesClientMachine(d, window); });
  if (machineWindow && !onThisMachine(d, *machineWindow) &&
      (*machineWindow == *focus || impl_->owners.of(*machineWindow) == owner)) {
    return std::nullopt;
  }
  return owner;
}

std::vector<std::string> XTestKeyboard::focusedWindowClass() {
  std::vector<std::string> names;
  if (!impl_->display) return names;
  focusedOrAncestor(impl_->display, [&](Window window) {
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
  return !impl_->held.heldModifiers().empty();
}

bool XTestKeyboard::beginRun() {
  if (!available()) return false;
  Impl& m = *impl_;
  // Take in the keyboard map changes announced since the last run (a layout
  // switch, our own spare keycodes), so our keysym lookups match the server.
  m.reads.drainEvents();
  if (!m.held.release()) return false;

  XkbStateRec state;
  std::memset(&state, 0, sizeof state);
  m.capsWasLocked = XkbGetState(m.display, XkbUseCoreKbd, &state) == Success && (state.locked_mods & LockMask);
  if (m.capsWasLocked) XkbLockModifiers(m.display, XkbUseCoreKbd, LockMask, 0);
  m.spares.refresh();
  m.own.read(m.display, m.keycodes.min, m.keycodes.max,
             [&](KeyCode code) { return m.spares.isSpare(code) || m.held.isHeld(code); });
  m.inRun = true;
  XSync(m.display, False);
  return true;
}

bool XTestKeyboard::needsSpare(char32_t codePoint) const {
  return isTypable(codePoint) && impl_->display && !impl_->own.find(keysymFor(codePoint));
}

std::size_t XTestKeyboard::mapAhead(std::u32string_view upcoming) {
  Impl& m = *impl_;
  if (!m.inRun) return 0;
  if (std::chrono::steady_clock::now() - m.spares.lastUse() >= m.reads.bound()) m.awaitProcessed({});
  LevelAssignments assignments;
  const std::size_t count =
      m.spares.reserveAhead(upcoming, [this](char32_t c) { return needsSpare(c); }, assignments);
  if (!assignments.empty()) {
    bool refused = false;
    {
      ScopedErrorTrap trap(m.display);
      m.spares.setLevels(assignments);
      // A mapping the server refused would have the keys typed as whatever
      // the keycode held before: nothing is typed on it.
      refused = trap.sync() != 0;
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
    if (refused) {
      m.spares.refresh();
      return 0;
    }
    // The answer also says every key typed before it was read.
    if (m.reads.awaitNewMap()) m.spares.markAllClean();
  }
  return count;
}

bool XTestKeyboard::awaitProcessed(const std::function<bool()>& shown) { return impl_->awaitProcessed(shown); }

bool XTestKeyboard::awaitAllProcessed(const std::function<bool()>& shown) {
  Impl& m = *impl_;
  if (!m.display) return false;
  XFlush(m.display);
  const bool confirmed = m.reads.confirmRead(shown);
  if (confirmed) m.spares.markAllClean();
  return confirmed;
}

bool XTestKeyboard::answersPings() {
  if (!impl_->display) return false;
  return impl_->reads.answersPings();
}

bool XTestKeyboard::assumeProcessedAfter(std::chrono::milliseconds pause) {
  Impl& m = *impl_;
  if (!m.display || !m.spares.anyDirty()) return true;
  XSync(m.display, False);
  bool read = false;
  if (const auto pid = focusedProcess(); pid && *pid != ::getpid()) {
    if (const auto connections = ClientConnections::find(*pid, ConnectionNumber(m.display))) {
      read = awaitConnectionsRead(*pid, *connections, [&] { XSync(m.display, False); }, pause, m.reads.bound());
    } else {
      read = processes::awaitProcessIdle(*pid, pause, m.reads.bound());
    }
  } else {
    std::this_thread::sleep_for(pause);
    read = true;  // as far as anything can tell
  }
  m.spares.markAllClean();
  return read;
}

bool XTestKeyboard::typeCodePoint(char32_t codePoint) {
  Impl& m = *impl_;
  if (!m.inRun) return false;
  if (!isTypable(codePoint)) return true;
  if (auto spare = m.spares.holding(keysymFor(codePoint))) {
    auto [holder, level] = *spare;
    m.spares.markUsed(*holder, level);
    return m.tap(holder->code, level == 1);
  }
  auto own = m.own.find(keysymFor(codePoint));
  return own && m.tap(own->first, own->second);
}

bool XTestKeyboard::pressBackSpace() {
  Impl& m = *impl_;
  const KeyCode code = XKeysymToKeycode(m.display, XK_BackSpace);
  return m.inRun && code && m.tap(code, false);
}

bool XTestKeyboard::pressSelectAll() {
  Impl& m = *impl_;
  if (!m.inRun) return false;
  const KeyCode control = XKeysymToKeycode(m.display, XK_Control_L);
  const KeyCode a = XKeysymToKeycode(m.display, XK_a);
  if (!control || !a) return false;
  const bool ok = XTestFakeKeyEvent(m.display, control, True, CurrentTime) && m.tap(a, false);
  XTestFakeKeyEvent(m.display, control, False, CurrentTime);
  return ok;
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
  m.held.restore();
  XSync(m.display, False);
  m.inRun = false;
  return restored;
}

}  // namespace quendrix::x11typing
