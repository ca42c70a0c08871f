#include "Platform/X11Hotkeys/X11KeyGrabber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "QuendrixCore/Support/SignalStack.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "Platform/X11Common/X11ErrorTrap.h"
#include "Platform/X11Common/KeyRepeat.h"
#include "Platform/X11Common/RawKeyEvents.h"
#include "Platform/X11Hotkeys/KeyRepeatControl.h"
#include "Platform/X11Hotkeys/KeyRepeatKeeper.h"

// Xlib last: it defines Status, Bool, None.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace quendrix {
namespace {

constexpr auto kDisplayAnswerTimeout = std::chrono::seconds(3);

using ErrorTrap = x11::ScopedErrorTrap;

// The key names of a combination as X keysym names.
KeySym keysymFor(const std::string& key) {
  // Latin-1 keysyms equal their characters; letters are bound by their
  // lower-case keysym, the one at the key's first level.
  if (key.size() == 1 && key[0] > 0x20 && key[0] < 0x7f) {
    return static_cast<KeySym>(std::tolower(static_cast<unsigned char>(key[0])));
  }
  static const std::map<std::string, std::string> kNames{
      {"Space", "space"}, {"Backspace", "BackSpace"}, {"PageUp", "Prior"}, {"PageDown", "Next"}};
  auto it = kNames.find(key);
  KeySym sym = XStringToKeysym(it != kNames.end() ? it->second.c_str() : key.c_str());
  if (sym == NoSymbol) {
    std::string lower = key;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    sym = XStringToKeysym(lower.c_str());
  }
  return sym;
}

struct ModifierMasks {
  unsigned alt = Mod1Mask;
  unsigned super = Mod4Mask;
  unsigned numLock = 0;
  std::map<KeyCode, unsigned> byKeycode;  // the modifier bit each modifier key sets
};

ModifierMasks readModifierMasks(Display* display) {
  ModifierMasks masks;
  XModifierKeymap* map = XGetModifierMapping(display);
  if (!map) return masks;
  KeyCode numLock = XKeysymToKeycode(display, XK_Num_Lock);
  KeyCode alt = XKeysymToKeycode(display, XK_Alt_L);
  KeyCode super = XKeysymToKeycode(display, XK_Super_L);
  // The first three rows are Shift, Lock and Control; Mod1 to Mod5 follow.
  for (int row = 0; row < 8; ++row) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      KeyCode code = map->modifiermap[row * map->max_keypermod + i];
      if (code == 0) continue;
      masks.byKeycode[code] |= 1u << row;
      if (row < 3) continue;
      if (code == numLock) masks.numLock = 1u << row;
      if (code == alt) masks.alt = 1u << row;
      if (code == super) masks.super = 1u << row;
    }
  }
  XFreeModifiermap(map);
  return masks;
}

}  // namespace

struct X11KeyGrabber::Impl {
  struct Grab {
    KeyCode keycode = 0;
    unsigned modifiers = 0;
  };

  Executor& executor;
  Display* display;
  Window root;
  int xiOpcode;
  int wakeFd = -1;
  std::thread thread;

  std::mutex mutex;  // guards commands, stopping and stopped
  std::deque<std::function<void()>> commands;
  bool stopping = false;
  bool stopped = false;  // the display thread has ended and runs no more commands

  // Display thread only.
  ModifierMasks masks;
  std::map<KeyCombination, Grab> grabs;
  std::set<std::pair<KeyCode, unsigned>> concreteGrabs;  // what the server holds for us
  struct Held {
    KeyCombination combination;
    int sourceDevice = 0;  // the input device that pressed it; 0 when unknown
    Time pressTime = 0;
  };
  std::map<KeyCode, Held> held;                 // shortcut keys down now, by key code
  std::map<KeyCode, int> lastRawPressSource;    // device of each key's latest raw press
  std::set<KeyCode> downKeys;                   // every key down now, from raw events
  // The keyboard's repeat settings we change while a shortcut is held.
  // Used on the display thread and, once it has ended, by the destructor.
  std::optional<KeyRepeatControl> repeats;
  // Puts the repeat back should the program end without our destructor.
  std::unique_ptr<KeyRepeatKeeper> keeper;

  // Main thread only.
  std::function<void(const KeyCombination&, bool)> handler;
  Liveness liveness;

  Impl(Executor& executor, Display* display, int xiOpcode)
      : executor(executor), display(display), root(DefaultRootWindow(display)), xiOpcode(xiOpcode) {}

  ~Impl() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stopping = true;
    }
    wake();
    if (thread.joinable()) thread.join();
    if (wakeFd >= 0) ::close(wakeFd);
    // Every key we kept from repeating repeats again.
    if (repeats) repeats->restoreAll();
    keeper.reset();
    // Closing the connection releases every grab it holds.
    XCloseDisplay(display);
  }

  // Each auto-repeat of a held shortcut key activates the passive grab again
  // (the focused window sees its focus go and come back twenty times a
  // second), and once the modifiers are up before the key, each repeat is a
  // plain key press that reaches the focused application: a Space of
  // Ctrl+Alt+Space types spaces. The server decides at the press whether a
  // key will repeat and cannot be stopped later but by its release, so a
  // shortcut's key stops repeating as soon as all its modifiers are down
  // (a key grabbed without modifiers is ours alone and never repeats), and
  // repeats again once it is up and its modifiers are no longer all held.
  // A key the user set not to repeat is left alone.
  void updateRepeats() {
    unsigned down = 0;
    for (KeyCode keycode : downKeys) {
      auto bit = masks.byKeycode.find(keycode);
      if (bit != masks.byKeycode.end()) down |= bit->second;
    }
    std::set<KeyCode> wanted;
    for (const auto& [combination, grab] : grabs) {
      if ((down & grab.modifiers) == grab.modifiers) wanted.insert(grab.keycode);
    }
    for (const auto& [keycode, hold] : held) wanted.insert(keycode);
    repeats->keepFromRepeating(wanted);
  }

  void wake() {
    std::uint64_t one = 1;
    (void)!::write(wakeFd, &one, sizeof one);
  }

  // Runs `work` on the display thread and waits for it, at most for the
  // display answer time-out. `undo` runs there instead when the caller gave up.
  template <class R>
  std::optional<R> runOnDisplayThread(std::function<R()> work, std::function<void(const R&)> undo) {
    struct Shared {
      std::mutex mutex;
      std::condition_variable done;
      std::optional<R> result;
      bool abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (stopped) return std::nullopt;
      commands.push_back([shared, work = std::move(work), undo = std::move(undo)] {
        R result = work();
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->abandoned) {
          if (undo) undo(result);
          return;
        }
        shared->result = std::move(result);
        shared->done.notify_all();
      });
    }
    wake();
    std::unique_lock<std::mutex> lock(shared->mutex);
    if (!shared->done.wait_for(lock, kDisplayAnswerTimeout, [&] { return shared->result.has_value(); })) {
      shared->abandoned = true;
      return std::nullopt;
    }
    return std::move(shared->result);
  }

  std::vector<unsigned> lockVariants() const {
    std::vector<unsigned> variants{0, LockMask};
    if (masks.numLock) {
      variants.push_back(masks.numLock);
      variants.push_back(masks.numLock | LockMask);
    }
    return variants;
  }

  unsigned modifierMask(std::uint8_t modifiers) const {
    unsigned mask = 0;
    if (modifiers & KeyCombination::ctrl) mask |= ControlMask;
    if (modifiers & KeyCombination::alt) mask |= masks.alt;
    if (modifiers & KeyCombination::shift) mask |= ShiftMask;
    if (modifiers & KeyCombination::super) mask |= masks.super;
    return mask;
  }

  unsigned relevantModifiers() const { return ControlMask | ShiftMask | masks.alt | masks.super; }

  using ConcreteGrab = std::pair<KeyCode, unsigned>;  // key code and full modifier mask

  std::set<ConcreteGrab> concreteGrabsOf(const Grab& grab) const {
    std::set<ConcreteGrab> result;
    for (unsigned variant : lockVariants()) result.insert({grab.keycode, grab.modifiers | variant});
    return result;
  }

  // Display thread. Grabs what `grab` needs and is not held yet; all or nothing.
  Expected<void, ShortcutError> grabVariants(const KeyCombination& combination, const Grab& grab) {
    std::vector<ConcreteGrab> added;
    for (const auto& concrete : concreteGrabsOf(grab)) {
      if (!concreteGrabs.count(concrete)) added.push_back(concrete);
    }
    int error = 0;
    {
      ErrorTrap trap(display);
      for (const auto& [keycode, modifiers] : added) {
        XGrabKey(display, keycode, modifiers, root, False, GrabModeAsync, GrabModeAsync);
      }
      error = trap.sync();
      if (error != 0) {
        // Keep no variant when one is held elsewhere.
        for (const auto& [keycode, modifiers] : added) XUngrabKey(display, keycode, modifiers, root);
      }
    }
    if (error == BadAccess) {
      return unexpected(ShortcutError{ShortcutError::Code::combinationInUse, combination.text()});
    }
    if (error != 0) {
      return unexpected(ShortcutError{ShortcutError::Code::facilityUnavailable,
                                      combination.text() + ": X error " + std::to_string(error)});
    }
    concreteGrabs.insert(added.begin(), added.end());
    return {};
  }

  // Display thread. Releases the server grabs no combination needs any more.
  void releaseUnneededGrabs() {
    std::set<ConcreteGrab> needed;
    for (const auto& [combination, grab] : grabs) {
      auto pairs = concreteGrabsOf(grab);
      needed.insert(pairs.begin(), pairs.end());
    }
    ErrorTrap trap(display);
    for (auto it = concreteGrabs.begin(); it != concreteGrabs.end();) {
      if (needed.count(*it)) {
        ++it;
        continue;
      }
      XUngrabKey(display, it->first, it->second, root);
      it = concreteGrabs.erase(it);
    }
  }

  Expected<Grab, ShortcutError> resolve(const KeyCombination& combination) const {
    KeySym sym = keysymFor(combination.key);
    KeyCode keycode = sym == NoSymbol ? 0 : XKeysymToKeycode(display, sym);
    if (keycode == 0) return unexpected(ShortcutError{ShortcutError::Code::keyNotOnKeyboard, combination.text()});
    return Grab{keycode, modifierMask(combination.modifiers)};
  }

  // Display thread.
  Expected<void, ShortcutError> grabNow(const KeyCombination& combination) {
    if (grabs.count(combination)) return {};
    auto grab = resolve(combination);
    if (!grab) return unexpected(grab.error());
    if (auto grabbed = grabVariants(combination, *grab); !grabbed) return grabbed;
    grabs[combination] = *grab;
    updateRepeats();
    return {};
  }

  // Display thread.
  void ungrabNow(const KeyCombination& combination) {
    if (grabs.erase(combination)) {
      releaseUnneededGrabs();
      updateRepeats();
    }
  }

  // Display thread: key codes and modifier bits may have moved. New grabs are
  // taken before old ones are let go, so a press in between is never lost;
  // the server sends a mapping notification whenever another keyboard device
  // (XTest's, a newly plugged one) becomes active, so this runs often.
  void regrabAll() {
    masks = readModifierMasks(display);
    std::map<KeyCombination, Grab> previous;
    previous.swap(grabs);
    for (const auto& [combination, oldGrab] : previous) {
      auto grab = resolve(combination);
      if (grab) {
        if (auto grabbed = grabVariants(combination, *grab); grabbed) {
          grabs[combination] = *grab;
          continue;
        } else {
          grab = unexpected(grabbed.error());
        }
      }
      writeSystemLog("Quendrix: after a keyboard change, " + grab.error().debugDescription());
    }
    releaseUnneededGrabs();
    updateRepeats();
  }

  void deliver(const KeyCombination& combination, bool pressed) {
    executor.post(liveness.guard([this, combination, pressed] {
      if (handler) handler(combination, pressed);
    }));
  }

  // Display thread.
  void handleEvent(XEvent& event, bool& mappingChanged) {
    switch (event.type) {
      case KeyPress: {
        if (event.xkey.send_event) return;
        // The passive grab turned into a keyboard grab; give it up at once so
        // keystrokes typed during the hold reach the focused application. The
        // release is then seen as a raw event. A key that still repeats (its
        // repeat came before we switched it off) re-activates the grab, so
        // this runs for repeats too.
        XUngrabKeyboard(display, CurrentTime);
        XFlush(display);
        KeyCode keycode = static_cast<KeyCode>(event.xkey.keycode);
        if (held.count(keycode)) {  // auto-repeat, or the same key typed by us during the hold
          // A repeat: the key went down before we saw its modifiers (all
          // pressed within a millisecond), so the server repeats it although
          // its repeat is off now. End that repeat; the modifiers are down,
          // or the grab would not have sent the repeat to us.
          if (event.xkey.time != held[keycode].pressTime) {
            ErrorTrap trap(display);
            x11::endRunningRepeat(display);
          }
          return;
        }
        unsigned modifiers = event.xkey.state & relevantModifiers();
        for (const auto& [combination, grab] : grabs) {
          if (grab.keycode == keycode && grab.modifiers == modifiers) {
            auto source = lastRawPressSource.find(keycode);
            held[keycode] =
                Held{combination, source == lastRawPressSource.end() ? 0 : source->second, event.xkey.time};
            updateRepeats();
            deliver(combination, true);
            return;
          }
        }
        return;
      }
      case KeyRelease:
        // A core release reaches us only while our grab is still active (the
        // key went up before the grab was given up); the server then sends
        // the raw release to other clients only.
        if (event.xkey.send_event) return;
        release(static_cast<KeyCode>(event.xkey.keycode), std::nullopt);
        return;
      case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        if (event.xmapping.request != MappingPointer) mappingChanged = true;
        return;
      case GenericEvent:
        if (const auto raw = x11::rawKeyOf(display, xiOpcode, event); raw && raw->press) {
          lastRawPressSource[raw->keycode] = raw->sourceDevice;
          if (downKeys.insert(raw->keycode).second && masks.byKeycode.count(raw->keycode)) updateRepeats();
        } else if (raw) {
          downKeys.erase(raw->keycode);
          release(raw->keycode, raw->sourceDevice);
          if (masks.byKeycode.count(raw->keycode)) updateRepeats();
        }
        return;
      default:
        return;
    }
  }

  // Display thread. Matched by key code alone, whatever the modifiers did
  // meanwhile (they often go up first). A raw release must also come from the
  // device that pressed the key: keys we type during a held dictation come
  // from the XTest device and may share the shortcut's key code (a space
  // typed while Ctrl+Alt+Space is held), and their release must not end the
  // dictation. `sourceDevice` is none for a core release, which names no device.
  void release(KeyCode keycode, std::optional<int> sourceDevice) {
    auto it = held.find(keycode);
    if (it == held.end()) return;
    if (sourceDevice && it->second.sourceDevice != 0 && it->second.sourceDevice != *sourceDevice) return;
    KeyCombination combination = it->second.combination;
    held.erase(it);
    updateRepeats();
    deliver(combination, false);
  }

  void run() {
    runLoop();
    std::lock_guard<std::mutex> lock(mutex);
    stopped = true;
  }

  void runLoop() {
    pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    for (;;) {
      std::deque<std::function<void()>> work;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (stopping) return;
        work.swap(commands);
      }
      for (auto& command : work) command();

      bool mappingChanged = false;
      while (XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handleEvent(event, mappingChanged);
      }
      // Once per burst of mapping notifications.
      if (mappingChanged) {
        regrabAll();
        continue;
      }
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
        writeSystemLog("Quendrix: global shortcuts stopped: poll failed");
        return;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t count;
        (void)!::read(wakeFd, &count, sizeof count);
      }
      if (fds[0].revents & (POLLERR | POLLHUP)) {
        writeSystemLog("Quendrix: global shortcuts stopped: the display connection closed");
        return;
      }
    }
  }
};

X11KeyGrabber::X11KeyGrabber(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11KeyGrabber::~X11KeyGrabber() = default;

Expected<std::unique_ptr<X11KeyGrabber>, ShortcutError> X11KeyGrabber::open(
    Executor& mainExecutor, const std::string& displayName, const std::filesystem::path& keeperProgram) {
  auto unavailable = [](std::string why) {
    return unexpected(ShortcutError{ShortcutError::Code::facilityUnavailable, std::move(why)});
  };
  Display* display = XOpenDisplay(displayName.empty() ? nullptr : displayName.c_str());
  if (!display) return unavailable("cannot open the X display");

  const std::optional<int> xiOpcode = x11::xinputOpcode(display);
  if (!xiOpcode) {
    XCloseDisplay(display);
    return unavailable("the X server lacks XInput 2.1");
  }
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(display, True, &detectable);
  if (!detectable) {
    XCloseDisplay(display);
    return unavailable("the X server cannot report auto-repeat");
  }

  auto impl = std::make_unique<Impl>(mainExecutor, display, *xiOpcode);
  impl->masks = readModifierMasks(display);
  impl->repeats.emplace(display, KeyRepeatControl::stateFileFor(display));
  impl->repeats->restoreAfterCrash();
  impl->keeper = KeyRepeatKeeper::start(keeperProgram, DisplayString(display), impl->repeats->stateFile());
  if (!x11::selectRawKeyEvents(display, true)) {
    return unavailable("cannot watch raw key events");  // impl closes the display
  }
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wakeFd < 0) return unavailable("eventfd failed");
  impl->thread = std::thread([raw = impl.get()] {
    ThreadSignalStack signalStack;
    raw->run();
  });
  return std::make_unique<X11KeyGrabber>(std::move(impl));
}

void X11KeyGrabber::setKeyHandler(std::function<void(const KeyCombination&, bool)> handler) {
  impl_->handler = std::move(handler);
}

Expected<void, ShortcutError> X11KeyGrabber::grab(const KeyCombination& combination) {
  Impl* impl = impl_.get();
  auto result = impl->runOnDisplayThread<Expected<void, ShortcutError>>(
      [impl, combination] { return impl->grabNow(combination); },
      [impl, combination](const Expected<void, ShortcutError>& grabbed) {
        if (grabbed) impl->ungrabNow(combination);
      });
  if (!result) {
    return unexpected(ShortcutError{ShortcutError::Code::facilityUnavailable, "the X server did not answer"});
  }
  return *result;
}

void X11KeyGrabber::ungrab(const KeyCombination& combination) {
  Impl* impl = impl_.get();
  (void)impl->runOnDisplayThread<bool>(
      [impl, combination] {
        impl->ungrabNow(combination);
        return true;
      },
      nullptr);
}

}  // namespace quendrix
