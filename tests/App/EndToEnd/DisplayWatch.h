#pragma once
// A plain X client of the test's own that counts the focus events another
// client's window receives. Xlib stays inside the .cpp.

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

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quendrix::testing
