#include "Platform/X11Common/X11ErrorTrap.h"

#include <map>
#include <mutex>

#include <X11/Xlib.h>

namespace quendrix::x11 {
namespace {

struct Trapped {
  int depth = 0;
  int firstError = 0;
};

std::mutex gMutex;
std::map<Display*, Trapped> gTrapped;  // guarded by gMutex
XErrorHandler gPrevious = nullptr;     // written once, before the handler is installed

int handler(Display* display, XErrorEvent* event) {
  {
    std::lock_guard lock(gMutex);
    auto it = gTrapped.find(display);
    if (it != gTrapped.end()) {
      if (it->second.firstError == 0) it->second.firstError = event->error_code;
      return 0;
    }
  }
  return gPrevious ? gPrevious(display, event) : 0;
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    XErrorHandler previous = XSetErrorHandler(handler);
    gPrevious = previous == handler ? nullptr : previous;
  });
}

}  // namespace

ScopedErrorTrap::ScopedErrorTrap(_XDisplay* display) : display_(display) {
  installOnce();
  std::lock_guard lock(gMutex);
  auto& entry = gTrapped[display_];
  if (entry.depth++ == 0) entry.firstError = 0;
}

ScopedErrorTrap::~ScopedErrorTrap() {
  // Answers to requests sent under the trap must arrive while it still holds.
  XSync(display_, False);
  std::lock_guard lock(gMutex);
  auto it = gTrapped.find(display_);
  if (it != gTrapped.end() && --it->second.depth == 0) gTrapped.erase(it);
}

int ScopedErrorTrap::sync() {
  XSync(display_, False);
  std::lock_guard lock(gMutex);
  auto it = gTrapped.find(display_);
  return it == gTrapped.end() ? 0 : it->second.firstError;
}

}  // namespace quendrix::x11
