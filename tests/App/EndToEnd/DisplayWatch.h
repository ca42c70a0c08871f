#pragma once
// A plain X client of the test's own that counts the focus events another
// client's window receives, and can hold the keyboard. Xlib stays inside the
// .cpp.

#include <memory>
#include <string>

namespace quendrix::testing {

class DisplayWatch {
 public:
  explicit DisplayWatch(const std::string& display);
  ~DisplayWatch();
  DisplayWatch(const DisplayWatch&) = delete;
  DisplayWatch& operator=(const DisplayWatch&) = delete;

  bool ok() const;

  // Counts the FocusOut events `window` (a decimal X window id) receives
  // from now on.
  void watchFocus(const std::string& window);
  int focusOuts();
  // Those of them that moved the focus away, not a keyboard grab's.
  int focusMoves();

  // Holds the keyboard as a desktop does while it runs a key binding's
  // command: the focused window gets a grab's FocusOut, and keeps the focus.
  bool grabKeyboard();
  void ungrabKeyboard();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix::testing
