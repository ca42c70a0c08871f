#pragma once
// Which window has the keyboard, as the compositor tells it. Wayland tells
// no client this by itself; some compositors answer over a socket of their
// own (Sway's IPC). Where one does, the window is the typing target's
// identity, which also covers applications that are not on the
// accessibility bus (terminals), and the focus history answers for the
// moment a key binding ran rather than for the moment its command arrived.
//
// Main thread only, except where a member says otherwise.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>

namespace quendrix {

// A moment on CLOCK_BOOTTIME, the clock the kernel gives process start
// times in.
using BootClockTime = std::chrono::nanoseconds;

// Now, on CLOCK_BOOTTIME.
BootClockTime bootClockNow();

class WindowFocus {
 public:
  struct Window {
    std::int64_t id = 0;  // the compositor's window (container) id
    pid_t pid = 0;        // the process that shows it; 0 when unknown
    friend bool operator==(const Window&, const Window&) = default;
  };

  WindowFocus() = default;
  virtual ~WindowFocus() = default;
  WindowFocus(const WindowFocus&) = delete;
  WindowFocus& operator=(const WindowFocus&) = delete;

  // The window focused now; none when no window has focus or the
  // compositor does not answer (bounded by a short time-out).
  virtual std::optional<Window> focused() = 0;
  // The window that had focus at `moment`, from the history kept since this
  // object was made; none when no window had focus then or the moment lies
  // before the history.
  virtual std::optional<Window> focusedAt(BootClockTime moment) = 0;
};

}  // namespace quendrix
