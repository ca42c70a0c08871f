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
#include <map>
#include <memory>
#include <optional>
#include <string>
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

  // The X window that has the input focus, and the _NET_WM_PID of it or of
  // its nearest ancestor that has one.
  std::optional<unsigned long> focusedWindow();
  std::optional<pid_t> focusedProcess();

  // Starts a run of key presses. Modifiers the user still holds (the hotkey's
  // Ctrl or Alt) would turn typed letters into shortcuts: waits up to
  // `modifierWait` for them to go up; false when they are still down then, or
  // when the display is gone. Caps Lock is unlocked for the run. Reads the
  // keyboard map of the group that is active now.
  bool beginRun(std::chrono::milliseconds modifierWait);

  // Characters that are not on the keyboard map are typed on spare keycodes,
  // one distinct keycode per distinct character of a batch.
  bool needsSpare(char32_t codePoint) const;
  std::size_t spareCapacity() const;
  // Maps each of `codePoints` (at most spareCapacity()) to its own spare
  // keycode and waits until the server has the new map.
  bool mapSpares(const std::vector<char32_t>& codePoints);
  // Applications read a key event with the keymap that is current when they
  // process it: keeps the spares mapped a moment longer, then resets them.
  void releaseSpares();

  // Types one code point with its own key and level in the keyboard group
  // that was active when the run began (a second layout the user switched
  // to), or with its mapped spare.
  // Line feed is Return and tab is Tab; other control characters are skipped.
  bool typeCodePoint(char32_t codePoint);
  bool pressBackSpace();
  // Sends what is queued to the server.
  void flush();
  // Ends the run: releases the spares and restores Caps Lock.
  void endRun();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix::x11typing
