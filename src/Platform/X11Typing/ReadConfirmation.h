#pragma once
// Whether the focused application has read the events we sent: it shows
// the text, or it answers a _NET_WM_PING sent after them (it reads its queue
// in order). Internal to the X11 typing backend: includes Xlib, so include
// it after every other header.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>

#include <X11/Xlib.h>

namespace quendrix::x11typing {

class ReadConfirmation {
 public:
  explicit ReadConfirmation(Display* display);

  // How long a confirmation is waited for.
  void setBound(std::chrono::milliseconds bound) { bound_ = bound; }
  std::chrono::milliseconds bound() const { return bound_; }

  // The top-level window that has focus and answers _NET_WM_PING.
  std::optional<Window> pingTarget();
  // Whether the focused window answers pings (as far as we know).
  bool answersPings();

  // Drops what our connection received (our ping replies, structure
  // events), taking in keyboard map changes on the way.
  void drainEvents();

  // Waits until the application has read every event sent so far: `shown`
  // holds, or the focused window answers a ping sent now (it reads its
  // queue in order). False after the bound; a window that let the whole
  // bound pass is then not pinged again when `markSilent`.
  bool confirmRead(const std::function<bool()>& shown, bool markSilent = true);

  // After a keycode was given new keysyms, whether the application has taken
  // in the new map before a key on it goes: one that reads keys on another
  // thread than the map change (Chromium) otherwise types the old keysym.
  // Only a ping can tell, and only applications that answer one are asked.
  // A window that has not answered yet gets a short probe (Qt lists the
  // protocol and does not answer): a few unanswered probes make it silent.
  // True when the application answered (every event before was read).
  bool awaitNewMap();

 private:
  Display* display_;
  std::chrono::milliseconds bound_{2000};
  long pingSerial_ = 0;
  // Windows that let a ping go unanswered for the whole bound: they are not
  // asked again (xterm and Qt list the protocol or not, and some never
  // answer).
  std::set<Window> silentWindows_;
  std::set<Window> answeredWindows_;
  std::map<Window, int> unansweredProbes_;
};

}  // namespace quendrix::x11typing
