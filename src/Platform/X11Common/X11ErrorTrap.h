#pragma once
// Xlib reports protocol errors through ONE process-wide handler, and the
// default handler exits the process. Several of our X connections (the
// shortcut grabber's, the typing backend's) expect errors from some requests
// (BadAccess for a grab another client holds, BadWindow for a focus window
// that just vanished). Swapping the handler per call races between threads
// and can drop another caller's trap, so the handler is installed once and
// traps are registered per connection instead.

struct _XDisplay;

namespace quendrix::x11 {

// While alive, errors of `display` are recorded instead of reaching the
// previous handler. Errors of other displays go on to the handler that was
// installed before ours. Traps on one display may nest (same thread).
class ScopedErrorTrap {
 public:
  explicit ScopedErrorTrap(_XDisplay* display);
  // Waits for the server to answer what was sent, then stops trapping.
  ~ScopedErrorTrap();
  ScopedErrorTrap(const ScopedErrorTrap&) = delete;
  ScopedErrorTrap& operator=(const ScopedErrorTrap&) = delete;

  // Waits for the server to answer everything sent so far; returns the first
  // error code recorded for this display since the trap began, or 0.
  int sync();

 private:
  _XDisplay* display_;
};

}  // namespace quendrix::x11
