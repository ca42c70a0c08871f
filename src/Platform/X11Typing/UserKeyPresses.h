#pragma once
// Key presses that reach one window and that we did not send: the user's
// typing (or another tool's) into a field whose text cannot be read back,
// after or among the keys we typed there. What BackSpaces may erase there is
// counted from what we typed, which is true only while nobody else typed.
//
// Owns a display connection of its own, on which it watches the raw key
// presses of the core keyboard and the focus of the watched window. A thread
// of its own reads them as they come and keeps only what the watched window
// needs (whether someone else typed there), so no keys of the session pile
// up unread in the connection or the X server between dictations. Its
// operations may be called from one thread at a time (the typing's).
// No Xlib type appears here (Xlib's macros break other headers).

#include <memory>
#include <optional>

namespace quendrix::x11typing {

class UserKeyPresses {
 public:
  // Opens the display named by DISPLAY.
  UserKeyPresses();
  ~UserKeyPresses();
  UserKeyPresses(const UserKeyPresses&) = delete;
  UserKeyPresses& operator=(const UserKeyPresses&) = delete;

  // The display is open and offers XInput 2.1 raw events.
  bool available() const;

  // A key press we send through XTest, in the order sent. The server must
  // have processed it (the sending connection synchronised) before the next
  // watch() or look.
  void sent(unsigned char keycode);

  // Watches `window` from now on, forgetting what was seen before; presses
  // that came earlier count for no one.
  void watch(unsigned long window);
  std::optional<unsigned long> watched() const;

  // Whether, since watch() or the last call, a press that we did not send
  // reached the watched window: a key other than a modifier, pressed while
  // the window (or one inside it) had the keyboard focus, that no grab took
  // at its press (a global shortcut's key, which goes to the grabbing
  // client). Reads every event the server had sent before the call. True
  // when nothing can tell (no connection, no window watched).
  bool pressedSinceLastLook();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix::x11typing
