#pragma once
// The X11 side of typing: synthetic key presses through XTest, and the
// process that owns the window with the X input focus. No Xlib type appears
// here (Xlib's macros break other headers).
//
// Main thread only. Owns its own display connection. Key events are queued to
// the X server and reach the focused application later, in order.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quendrix::x11typing {

class XTestKeyboard {
 public:
  // Opens the display named by DISPLAY.
  XTestKeyboard();
  ~XTestKeyboard();
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  // The display is open and offers XTest.
  bool available() const;

  // Told the key code of each press of a key other than a modifier that
  // this keyboard sends, before it goes.
  void setPressObserver(std::function<void(unsigned char keycode)> observer);

  // The X window that has the input focus, and the process that shows it:
  // the _NET_WM_PID of it or of its nearest ancestor that has one, when its
  // WM_CLIENT_MACHINE is this machine or not set (a program shown over a
  // forwarded connection names a process of the machine it runs on); for a
  // window without a _NET_WM_PID that names a live process, or one that a
  // sandboxed program gave as its id in its own pid namespace, the local
  // client that made the window, as the X server knows it (X-Resource),
  // under the same WM_CLIENT_MACHINE rule.
  std::optional<unsigned long> focusedWindow();
  std::optional<pid_t> focusedProcess();

  // The class names (WM_CLASS, instance and class) of the focused window or
  // of its nearest ancestor that has them; empty when none.
  std::vector<std::string> focusedWindowClass();

  // Whether the user holds modifiers now (the dictation hotkey's Ctrl or
  // Alt).
  bool userModifiersHeld();

  // Starts a run of key presses; never waits for the user's keys. Modifiers
  // the user still holds would turn typed letters into shortcuts: they are
  // released for the run and pressed again at its end, and the other held
  // keys (the hotkey's own key) are kept from auto-repeating meanwhile. False
  // when a modifier cannot be released, or when the display is gone. Caps
  // Lock is unlocked for the run. Reads the keyboard map of the group that is
  // active now.
  bool beginRun();

  // Characters that are not on the keyboard map are typed on spare keycodes,
  // two to a keycode (tapped without and with Shift). After a remap, an
  // application that answers pings is asked before the first key on the new
  // map goes, and every application is shown a state change (Qt 5 reads the
  // next keys in the first layout otherwise).
  // An application reads a key with the map of the moment it gets to it, so
  // a spare is remapped only when nothing typed on it since the application
  // last showed it had read our keys is still outstanding (or that was longer
  // ago than the confirmation bound). Mappings are kept between runs and
  // cleared when the keyboard goes.
  bool needsSpare(char32_t codePoint) const;
  // Maps spares for the characters of `upcoming` that need one, as far as
  // clean spares go; returns how many leading code points can be typed now.
  std::size_t mapAhead(std::u32string_view upcoming);
  // Waits, at most the confirmation bound, until the application has
  // processed every key typed so far: `shown` (may be empty) says the field
  // shows it, or the focused window answers a _NET_WM_PING sent after the
  // keys. Every spare is clean again afterwards (after the bound they count
  // as read); false when nothing confirmed it.
  bool awaitProcessed(const std::function<bool()>& shown);
  // The same wait, whether or not a spare keycode was typed on: after it the
  // application has read every key sent so far.
  bool awaitAllProcessed(const std::function<bool()>& shown);
  // Whether the focused window answers pings (as far as we know: one that
  // let a ping go unanswered for the whole bound is not asked again).
  bool answersPings();
  // For an application that can confirm nothing (no ping, a field that
  // cannot be read: a terminal): sends what is queued and waits, at most
  // the confirmation bound, until the process that owns the focused window
  // has read everything the X server holds for it and waits for input again
  // (it has handled the keys then, at its own pace). Where its connections
  // cannot be seen, until it waits for input and at least `pause` has passed;
  // without such a process, gives it `pause`. Every spare counts as clean
  // again afterwards; false when the process stayed busy for the bound.
  bool assumeProcessedAfter(std::chrono::milliseconds pause);
  void setConfirmWait(std::chrono::milliseconds wait);

  // Types one code point with its own key and level in the keyboard group
  // that was active when the run began (a second layout the user switched
  // to), or with its mapped spare.
  // Line feed is Return and tab is Tab; other control characters are skipped.
  bool typeCodePoint(char32_t codePoint);
  bool pressBackSpace();
  // Control+A, which selects everything in a text field (the A key of
  // whichever group holds it: toolkits match the shortcut there too).
  bool pressSelectAll();
  // Sends what is queued to the server.
  void flush();
  // Ends the run: gives borrowed keycodes back (after the application has
  // processed them, see awaitProcessed), restores Caps Lock, presses the
  // released modifiers again and lets held keys repeat again. False when
  // that could not be confirmed.
  bool endRun(const std::function<bool()>& shown);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix::x11typing
