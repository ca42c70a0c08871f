#include "DisplayWatch.h"

#include <cstdio>

#include <X11/Xlib.h>

namespace quendrix::testing {

struct DisplayWatch::Impl {
  Display* display = nullptr;
  Window watched = 0;
  int focusOuts = 0;
  int focusMoves = 0;

  void pump() {
    XSync(display, False);
    while (XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      if (event.type != FocusOut || event.xfocus.window != watched) continue;
      ++focusOuts;
      // A keyboard grab's own FocusOut (at a grabbed key's press) takes no
      // focus from the window for good.
      if (event.xfocus.mode != NotifyGrab && event.xfocus.mode != NotifyUngrab) ++focusMoves;
    }
  }
};

DisplayWatch::DisplayWatch(const std::string& display) : impl_(std::make_unique<Impl>()) {
  impl_->display = XOpenDisplay(display.c_str());
  if (!impl_->display) perror(("XOpenDisplay " + display).c_str());
}

DisplayWatch::~DisplayWatch() {
  if (impl_->display) XCloseDisplay(impl_->display);
}

bool DisplayWatch::ok() const { return impl_->display != nullptr; }

void DisplayWatch::watchFocus(const std::string& window) {
  impl_->watched = static_cast<Window>(std::stoul(window));
  XSelectInput(impl_->display, impl_->watched, FocusChangeMask);
  impl_->pump();
  impl_->focusOuts = 0;
  impl_->focusMoves = 0;
}

int DisplayWatch::focusOuts() {
  impl_->pump();
  return impl_->focusOuts;
}

bool DisplayWatch::grabKeyboard() {
  const int status = XGrabKeyboard(impl_->display, DefaultRootWindow(impl_->display), False, GrabModeAsync,
                                   GrabModeAsync, CurrentTime);
  XSync(impl_->display, False);
  return status == GrabSuccess;
}

void DisplayWatch::ungrabKeyboard() {
  XUngrabKeyboard(impl_->display, CurrentTime);
  XSync(impl_->display, False);
}

int DisplayWatch::focusMoves() {
  impl_->pump();
  return impl_->focusMoves;
}

}  // namespace quendrix::testing
