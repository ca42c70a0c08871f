#include "ReadConfirmation.h"

#include <poll.h>

#include <algorithm>
#include <cstring>

#include "FocusedWindow.h"
#include "Platform/X11Common/X11ErrorTrap.h"

#include <X11/Xutil.h>

namespace quendrix::x11typing {
namespace {

constexpr std::chrono::milliseconds kConfirmPoll{5};
// The first pings to a window after a remap: how long to wait for an answer
// before typing on, and how many go unanswered before it is not asked again.
constexpr std::chrono::milliseconds kFirstPingProbe{300};
constexpr int kUnansweredProbes = 3;

using x11::ScopedErrorTrap;

}  // namespace

ReadConfirmation::ReadConfirmation(Display* display) : display_(display) {}

std::optional<Window> ReadConfirmation::pingTarget() {
  const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
  return focusedOrAncestor(display_, [&](Window window) {
    Atom* protocols = nullptr;
    int count = 0;
    if (!XGetWMProtocols(display_, window, &protocols, &count)) return false;
    const bool answers = std::find(protocols, protocols + count, ping) != protocols + count;
    XFree(protocols);
    return answers;
  });
}

bool ReadConfirmation::answersPings() {
  auto target = pingTarget();
  return target && !silentWindows_.count(*target);
}

void ReadConfirmation::drainEvents() {
  while (XPending(display_)) {
    XEvent event;
    XNextEvent(display_, &event);
    if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  }
}

bool ReadConfirmation::confirmRead(const std::function<bool()>& shown, bool markSilent) {
  const auto deadline = std::chrono::steady_clock::now() + bound_;
  const Window root = DefaultRootWindow(display_);
  const Atom protocolsAtom = XInternAtom(display_, "WM_PROTOCOLS", False);
  const Atom pingAtom = XInternAtom(display_, "_NET_WM_PING", False);
  const long serial = ++pingSerial_;
  std::optional<Window> target = pingTarget();
  if (target && silentWindows_.count(*target)) target.reset();
  if (target) {
    ScopedErrorTrap trap(display_);
    XSelectInput(display_, root, SubstructureNotifyMask);
    XEvent ping;
    std::memset(&ping, 0, sizeof ping);
    ping.xclient.type = ClientMessage;
    ping.xclient.window = *target;
    ping.xclient.message_type = protocolsAtom;
    ping.xclient.format = 32;
    ping.xclient.data.l[0] = static_cast<long>(pingAtom);
    ping.xclient.data.l[1] = serial;
    ping.xclient.data.l[2] = static_cast<long>(*target);
    XSendEvent(display_, *target, False, NoEventMask, &ping);
    XFlush(display_);
  }
  bool confirmed = false;
  bool pinged = false;
  while (!confirmed) {
    if (shown && shown()) {
      confirmed = true;
      break;
    }
    while (target && XPending(display_)) {
      XEvent event;
      XNextEvent(display_, &event);
      if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
      if (event.type == ClientMessage && event.xclient.message_type == protocolsAtom &&
          static_cast<Atom>(event.xclient.data.l[0]) == pingAtom && event.xclient.data.l[1] == serial) {
        confirmed = true;
        pinged = true;
      }
    }
    if (confirmed || std::chrono::steady_clock::now() >= deadline) break;
    pollfd fd{ConnectionNumber(display_), POLLIN, 0};
    ::poll(&fd, 1, static_cast<int>(kConfirmPoll.count()));
  }
  if (target) {
    ScopedErrorTrap trap(display_);
    XSelectInput(display_, root, NoEventMask);
    XSync(display_, False);
    drainEvents();
    if (pinged) answeredWindows_.insert(*target);
    if (!confirmed && markSilent) silentWindows_.insert(*target);
  }
  return confirmed;
}

bool ReadConfirmation::awaitNewMap() {
  std::optional<Window> target = pingTarget();
  if (!target || silentWindows_.count(*target)) return false;
  if (answeredWindows_.count(*target)) return confirmRead({});
  const auto bound = bound_;
  bound_ = std::min(bound_, kFirstPingProbe);
  const bool answered = confirmRead({}, false);
  bound_ = bound;
  if (!answered && ++unansweredProbes_[*target] >= kUnansweredProbes) silentWindows_.insert(*target);
  return answered;
}

}  // namespace quendrix::x11typing
