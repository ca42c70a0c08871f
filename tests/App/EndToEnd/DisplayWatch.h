#pragma once
// A plain X client of the test's own that watches what other clients cannot
// tell: the focus events a window receives and the server's per-key
// auto-repeat. Xlib stays inside the .cpp.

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

  // Whether the server auto-repeats the key of `keysym` ("space").
  bool keyRepeats(const std::string& keysym);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix::testing
