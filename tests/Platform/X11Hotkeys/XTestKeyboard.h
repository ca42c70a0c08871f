#pragma once
// A second X client for the shortcut tests: it types through XTest as a user
// would, holds grabs of its own, owns a focused window, and changes the
// keyboard mapping. Xlib stays inside the .cpp.

#include <memory>
#include <string>
#include <vector>

namespace quendrix::testing {

class XTestKeyboard {
 public:
  explicit XTestKeyboard(const std::string& display);
  ~XTestKeyboard();
  XTestKeyboard(const XTestKeyboard&) = delete;
  XTestKeyboard& operator=(const XTestKeyboard&) = delete;

  bool ok() const;

  // Keys by X keysym name ("Control_L", "space", "a").
  void press(const std::string& keysym);
  void release(const std::string& keysym);
  void tap(const std::string& keysym);
  // The same through the server's own keyboard device rather than XTest's,
  // as a physical keyboard would. False when the server has no such device.
  bool pressOnKeyboardDevice(const std::string& keysym);
  bool releaseOnKeyboardDevice(const std::string& keysym);
  void pressKeycode(int keycode);
  void releaseKeycode(int keycode);
  // Presses the keys in one go, so that the server handles them all before
  // any other client hears of the first.
  void pressTogether(const std::vector<std::string>& keysyms);
  int keycode(const std::string& keysym);

  // Grabs the key with Ctrl+Alt on the root window for this client. Returns
  // whether the server accepted it.
  bool grabWithCtrlAlt(const std::string& keysym);

  // A mapped window with keyboard focus; counts the key presses it receives.
  void createFocusedWindow();
  int keyPressesInWindow(const std::string& keysym);

  // Moves `keysym` from the key code it has to a key code with no symbols.
  // Returns the new key code (0 on failure); restoreMapping() undoes it.
  int moveKeysymToSpareKeycode(const std::string& keysym);
  void restoreMapping();

  // Whether the server auto-repeats the key of `keysym` while it is held.
  bool keyRepeats(const std::string& keysym);
  // The user's setting of the key's auto-repeat.
  void setKeyRepeats(const std::string& keysym, bool on);
  // The keyboard's auto-repeat interval in milliseconds, for every key.
  unsigned repeatInterval();

  // Whether the server's keyboard state has the Num Lock / Caps Lock modifier on.
  bool lockModifierOn(const std::string& lockKeysym);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix::testing
