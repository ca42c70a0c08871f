#include "WindowOwner.h"

#include <unistd.h>

#include <string>

#include "X11ErrorTrap.h"

// Xlib headers last: they define Status, Bool, None and friends.
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

namespace quendrix::x11 {
namespace {

std::optional<std::string> clientMachine(Display* display, Window window) {
  XTextProperty machine{};
  if (!XGetWMClientMachine(display, window, &machine)) return std::nullopt;
  std::string name;
  if (machine.value && machine.format == 8) name.assign(reinterpret_cast<const char*>(machine.value), machine.nitems);
  if (machine.value) XFree(machine.value);
  return name;
}

}  // namespace

bool onThisMachine(Display* display, Window window) {
  const auto name = clientMachine(display, window);
  if (!name || name->empty()) return true;
  char buffer[256] = {};
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return true;
  const std::string host = buffer;
  // One of them may carry the domain.
  return *name == host || name->starts_with(host + ".") || host.starts_with(*name + ".");
}

bool namesClientMachine(Display* display, Window window) { return clientMachine(display, window).has_value(); }

std::optional<pid_t> WindowOwner::ask(Window window) {
  XResClientIdSpec spec{};
  spec.client = window;
  spec.mask = XRES_CLIENT_ID_PID_MASK;
  long count = 0;
  XResClientIdValue* values = nullptr;
  // A window that vanished meanwhile is a BadWindow error: the request
  // fails, and the error must not reach Xlib's default handler (it exits).
  ScopedErrorTrap trap(display_);
  std::optional<pid_t> pid;
  if (XResQueryClientIds(display_, 1, &spec, &count, &values) == Success) {
    for (long i = 0; i < count && !pid; ++i) {
      if (XResGetClientIdType(&values[i]) != XRES_CLIENT_ID_PID) continue;
      if (const pid_t found = XResGetClientPid(&values[i]); found > 0) pid = found;
    }
  }
  if (values) XResClientIdsDestroy(count, values);
  return pid;
}

bool WindowOwner::usable() {
  if (usable_) return *usable_;
  usable_ = false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  if (!display_ || !XResQueryExtension(display_, &eventBase, &errorBase) ||
      !XResQueryVersion(display_, &major, &minor) || (major < 1 || (major == 1 && minor < 2))) {
    return false;
  }
  // The server sees processes through its own pid namespace (and on its own
  // machine): its answers are ours to use only if it names us as we are.
  const Window own =
      XCreateWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
  usable_ = ask(own) == ::getpid();
  XDestroyWindow(display_, own);
  XFlush(display_);
  return *usable_;
}

std::optional<pid_t> WindowOwner::of(Window window) {
  // No client at all asks about every client.
  if (window == None || !usable()) return std::nullopt;
  return ask(window);
}

}  // namespace quendrix::x11
