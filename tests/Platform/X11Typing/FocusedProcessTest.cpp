// The process behind the focused window, on a real Xvfb: its _NET_WM_PID
// names a process of this machine only when the window's WM_CLIENT_MACHINE
// is this machine (or says nothing); a program shown over a forwarded
// connection names a process elsewhere.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "Patience.h"
#include "PlainDisplay.h"
#include "Platform/X11Typing/XTestKeyboard.h"

// Xlib last: it defines Status, Bool, None and friends.
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace quendrix {
namespace {

std::string thisHost() {
  char buffer[256] = {};
  ::gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

struct Case {
  const char* name;
  std::optional<std::string> machine;  // WM_CLIENT_MACHINE; none: not set
  bool named;                           // whether the process is ours
};

class FocusedProcess : public testing::WithPlainDisplay<::testing::TestWithParam<Case>> {
 protected:
  // A mapped window with our process id, focused.
  void focusWindow(const std::optional<std::string>& machine) {
    const Window window = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 50, 50, 0, 0, 0);
    const unsigned long pid = static_cast<unsigned long>(::getpid());
    XChangeProperty(display_, window, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
    if (machine) {
      XTextProperty text{};
      text.value = reinterpret_cast<unsigned char*>(const_cast<char*>(machine->c_str()));
      text.encoding = XA_STRING;
      text.format = 8;
      text.nitems = machine->size();
      XSetWMClientMachine(display_, window, &text);
    }
    XMapWindow(display_, window);
    XSync(display_, False);
    const auto until = std::chrono::steady_clock::now() + testing::kMustHappenWithin;
    XWindowAttributes attributes{};
    while (XGetWindowAttributes(display_, window, &attributes) && attributes.map_state != IsViewable &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XSetInputFocus(display_, window, RevertToParent, CurrentTime);
    XSync(display_, False);
  }

};

TEST_P(FocusedProcess, IsNamedOnlyForThisMachine) {
  const Case& c = GetParam();
  focusWindow(c.machine);
  x11typing::XTestKeyboard keyboard;
  const auto pid = keyboard.focusedProcess();
  if (c.named) {
    EXPECT_EQ(pid, std::optional<pid_t>(::getpid()));
  } else {
    EXPECT_EQ(pid, std::nullopt);
  }
}

INSTANTIATE_TEST_SUITE_P(Machines, FocusedProcess,
                         ::testing::Values(Case{"NotSaid", std::nullopt, true}, Case{"ThisMachine", thisHost(), true},
                                           Case{"ThisMachineWithItsDomain", thisHost() + ".example.org", true},
                                           Case{"Elsewhere", std::string("elsewhere.example.org"), false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace quendrix
