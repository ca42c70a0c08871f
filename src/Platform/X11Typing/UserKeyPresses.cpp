#include "UserKeyPresses.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <set>
#include <thread>

#include "Platform/X11Common/RawKeyEvents.h"
#include "Platform/X11Common/X11ErrorTrap.h"

// Xlib last: it defines Status, Bool, None.
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace quendrix::x11typing {
namespace {

using x11::ScopedErrorTrap;

// More presses of ours than this between two looks: the oldest are dropped
// (they can only make a press of the user's look like ours if kept).
constexpr std::size_t kMaxOurs = 4096;

// The master keyboard our own core requests (XTest's included) act on: the
// one paired with our client pointer.
int coreKeyboard(Display* display) {
  int pointer = 0;
  if (!XIGetClientPointer(display, None, &pointer)) return 0;
  int count = 0;
  XIDeviceInfo* info = XIQueryDevice(display, pointer, &count);
  const int keyboard = info && count == 1 ? info->attachment : 0;
  if (info) XIFreeDeviceInfo(info);
  return keyboard;
}

void selectFocusEvents(Display* display, Window window, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) {
    XISetMask(bits, XI_FocusIn);
    XISetMask(bits, XI_FocusOut);
  }
  XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
  XISelectEvents(display, window, &mask, 1);
}

// Whether `inner` is `outer` or lies inside it.
bool within(Display* display, Window inner, Window outer) {
  if (inner == PointerRoot) return false;
  ScopedErrorTrap trap(display);  // a window may go at any time
  for (int depth = 0; inner != None && depth < 64; ++depth) {
    if (inner == outer) return true;
    Window root = None, parent = None;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, inner, &root, &parent, &children, &count)) return false;
    if (children) XFree(children);
    if (inner == root) return false;
    inner = parent;
  }
  return false;
}

}  // namespace

struct UserKeyPresses::Impl {
  Display* display = nullptr;
  std::optional<int> xinput;
  int keyboard = 0;

  // Everything below, and every use of the display, under this lock: the
  // reader thread and the typing's calls take turns.
  std::mutex lock;
  std::thread reader;
  // Wakes the reader out of its wait to end it.
  int stopPipe[2] = {-1, -1};

  // The key codes of our own presses not seen come back yet, oldest first.
  std::deque<unsigned char> ours;

  std::optional<Window> window;
  // The watched window, or one inside it, has the keyboard focus (as far as
  // the events read so far tell).
  bool focused = false;
  bool pressed = false;
  // The last press read was someone else's and may still be a grab's (its
  // focus change comes as the next event), with its time.
  bool open = false;
  unsigned long lastPress = 0;

  bool ok() const { return display && xinput && keyboard; }

  // Our presses come back as raw events from the XTest device, in the order
  // sent; the user's own come from their keyboard, but another XTest client
  // (a tool the user runs) sends from the same device as we do, so the
  // device tells nothing for sure. So a press is ours when its key code is
  // the next of ours still expected (a press of ours that never came back,
  // as when no window had the focus, is passed over). A press of the user's
  // on the very key we were about to press is taken for ours, and then ours
  // counts as the user's: the number of presses that were not ours is
  // right either way, which is all the watched window's text depends on.
  bool isOurs(unsigned char keycode) {
    const auto it = std::find(ours.begin(), ours.end(), keycode);
    if (it == ours.end()) return false;
    ours.erase(ours.begin(), it + 1);
    return true;
  }

  std::set<unsigned char> modifierKeys() {
    std::set<unsigned char> keys;
    XModifierKeymap* map = XGetModifierMapping(display);
    if (!map) return keys;
    for (int i = 0; i < 8 * map->max_keypermod; ++i) {
      if (map->modifiermap[i]) keys.insert(map->modifiermap[i]);
    }
    XFreeModifiermap(map);
    return keys;
  }

  // Reads the events queued so far, in the order the server sent them, and
  // sets `pressed` for a press of someone else's into the watched window.
  // `settled`: every press of ours was processed by the server before the
  // events were read (the caller synchronised), so one not come back never
  // will, and a press that no focus change followed went to the window.
  void readQueued(bool settled) {
    std::optional<std::set<unsigned char>> modifiers;
    for (int n = XEventsQueued(display, QueuedAlready); n > 0; --n) {
      XEvent event;
      XNextEvent(display, &event);
      if (const auto raw = x11::rawKeyOf(display, *xinput, event)) {
        if (!raw->press || raw->device != keyboard) continue;
        pressed = pressed || open;
        open = false;
        if (isOurs(raw->keycode)) continue;
        // A modifier alone types nothing; a key pressed while another
        // window has the focus types into that one.
        if (!focused) continue;
        if (!modifiers) modifiers = modifierKeys();
        if (!modifiers->count(raw->keycode)) {
          open = true;
          lastPress = raw->time;
        }
        continue;
      }
      if (event.type != GenericEvent || event.xcookie.extension != *xinput) continue;
      const int type = event.xcookie.evtype;
      if ((type != XI_FocusIn && type != XI_FocusOut) || !XGetEventData(display, &event.xcookie)) continue;
      const auto* focus = static_cast<const XIFocusInEvent*>(event.xcookie.data);
      if (window && focus->event == *window && focus->deviceid == keyboard) {
        const bool grab = type == XI_FocusOut && (focus->mode == XINotifyGrab || focus->mode == XINotifyPassiveGrab);
        if (grab && open && lastPress == focus->time) {
          // A passive grab (a global shortcut, our own hotkeys among them)
          // took the keyboard at this press, and the press went to the
          // grabbing client, not to the window: the server sends the focus
          // change right after the press, with the press's time.
          open = false;
        }
        pressed = pressed || open;
        open = false;
        if (type == XI_FocusIn) {
          focused = true;
        } else if (!grab && focus->detail != XINotifyInferior) {
          // While a grab lasts the window keeps the focus, and what is
          // pressed meanwhile counts (the grabbing client may be the
          // window's own, a menu of it).
          focused = false;
        }
      }
      XFreeEventData(display, &event.xcookie);
    }
    if (settled) {
      pressed = pressed || open;
      open = false;
      ours.clear();
    }
  }

  // The reader thread: reads what arrives as it arrives.
  void readAsItComes() {
    pollfd waits[2] = {{ConnectionNumber(display), POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    for (;;) {
      waits[0].revents = waits[1].revents = 0;
      if (::poll(waits, 2, -1) < 0) continue;
      if (waits[1].revents) return;
      std::lock_guard<std::mutex> held(lock);
      // Reads what the connection holds without waiting; the typing's own
      // round trips may have taken it already.
      if (XEventsQueued(display, QueuedAfterReading) > 0) readQueued(false);
      if (waits[0].revents & (POLLHUP | POLLERR)) return;
    }
  }
};

UserKeyPresses::UserKeyPresses() : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.display = XOpenDisplay(nullptr);
  if (!m.display) return;
  m.xinput = x11::xinputOpcode(m.display);
  if (!m.xinput || !x11::selectRawKeyEvents(m.display, false)) {
    m.xinput.reset();
    return;
  }
  m.keyboard = coreKeyboard(m.display);
  if (m.keyboard && ::pipe2(m.stopPipe, O_CLOEXEC) == 0) {
    XFlush(m.display);
    m.reader = std::thread([&m] { m.readAsItComes(); });
  } else {
    m.keyboard = 0;  // unusable without its reader
  }
}

UserKeyPresses::~UserKeyPresses() {
  Impl& m = *impl_;
  if (m.reader.joinable()) {
    const char stop = 0;
    (void)!::write(m.stopPipe[1], &stop, 1);
    m.reader.join();
  }
  for (const int fd : m.stopPipe) {
    if (fd >= 0) ::close(fd);
  }
  if (m.display) XCloseDisplay(m.display);
}

bool UserKeyPresses::available() const { return impl_->ok(); }

void UserKeyPresses::sent(unsigned char keycode) {
  std::lock_guard<std::mutex> held(impl_->lock);
  impl_->ours.push_back(keycode);
  if (impl_->ours.size() > kMaxOurs) impl_->ours.pop_front();
}

std::optional<unsigned long> UserKeyPresses::watched() const {
  std::lock_guard<std::mutex> held(impl_->lock);
  return impl_->window;
}

void UserKeyPresses::watch(unsigned long window) {
  Impl& m = *impl_;
  if (!m.ok()) return;
  std::lock_guard<std::mutex> held(m.lock);
  Window focus = None;
  bool gone = false;
  {
    ScopedErrorTrap trap(m.display);
    if (m.window && *m.window != window) selectFocusEvents(m.display, *m.window, false);
    selectFocusEvents(m.display, window, true);
    int revert = 0;
    XGetInputFocus(m.display, &focus, &revert);
    gone = trap.sync() != 0;
  }
  m.window = window;
  // What came before this moment counts for no one; the focus is as the
  // server answered after it.
  m.readQueued(true);
  m.focused = !gone && within(m.display, focus, window);
  m.pressed = false;
  m.open = false;
}

bool UserKeyPresses::pressedSinceLastLook() {
  Impl& m = *impl_;
  if (!m.ok()) return true;
  std::lock_guard<std::mutex> held(m.lock);
  if (!m.window) return true;
  XSync(m.display, False);
  m.readQueued(true);
  const bool pressed = m.pressed;
  m.pressed = false;
  return pressed;
}

}  // namespace quendrix::x11typing
