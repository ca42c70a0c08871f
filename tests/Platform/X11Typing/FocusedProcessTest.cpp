// The process behind the focused window, on a real Xvfb: its _NET_WM_PID
// names a process of this machine only when the window's WM_CLIENT_MACHINE
// is this machine (or says nothing); a program shown over a forwarded
// connection names a process elsewhere. A window without a _NET_WM_PID that
// names a live process (many terminals and older toolkits set none) is
// known by the client that made it, which here is this test.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"
#include "Patience.h"
#include "PlainDisplay.h"
#include "Platform/X11Typing/XTestKeyboard.h"

// Xlib last: it defines Status, Bool, None and friends.
#include "Platform/X11Common/WindowOwner.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace quendrix {
namespace {

std::string thisHost() {
  char buffer[256] = {};
  ::gethostname(buffer, sizeof buffer - 1);
  return buffer;
}

// What the window says in _NET_WM_PID.
enum class Said {
  ours,     // this process
  nothing,  // no _NET_WM_PID
  gone,     // a process id no process has
};

struct Case {
  const char* name;
  std::optional<std::string> machine;  // WM_CLIENT_MACHINE; none: not set
  Said said;
  bool focusChild;  // the focus is on a child window, which says nothing itself
  bool named;       // whether the process is ours
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Process ids stay below pid_max.
unsigned long idOfNoProcess() {
  unsigned long max = 0;
  std::ifstream("/proc/sys/kernel/pid_max") >> max;
  return max > 0 ? max : 4194304;
}

// A mapped window as `c` describes it, focused (or its child).
void focusWindow(Display* display, const Case& c) {
  const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 50, 50, 0, 0, 0);
  if (c.said != Said::nothing) {
    const unsigned long pid = c.said == Said::ours ? static_cast<unsigned long>(::getpid()) : idOfNoProcess();
    XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&pid), 1);
  }
  if (c.machine) {
    XTextProperty text{};
    text.value = reinterpret_cast<unsigned char*>(const_cast<char*>(c.machine->c_str()));
    text.encoding = XA_STRING;
    text.format = 8;
    text.nitems = c.machine->size();
    XSetWMClientMachine(display, window, &text);
  }
  Window focus = window;
  if (c.focusChild) {
    focus = XCreateSimpleWindow(display, window, 0, 0, 20, 20, 0, 0, 0);
    XMapWindow(display, focus);
  }
  XMapWindow(display, window);
  XSync(display, False);
  const auto until = std::chrono::steady_clock::now() + testing::kMustHappenWithin;
  XWindowAttributes attributes{};
  while (XGetWindowAttributes(display, focus, &attributes) && attributes.map_state != IsViewable &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  XSetInputFocus(display, focus, RevertToParent, CurrentTime);
  XSync(display, False);
}

std::optional<pid_t> expectedFor(const Case& c) {
  return c.named ? std::optional<pid_t>(::getpid()) : std::nullopt;
}

class FocusedProcess : public testing::WithPlainDisplay<::testing::TestWithParam<Case>> {};

TEST_P(FocusedProcess, IsNamedOnlyForThisMachine) {
  const Case& c = GetParam();
  focusWindow(display_, c);
  x11typing::XTestKeyboard keyboard;
  EXPECT_EQ(keyboard.focusedProcess(), expectedFor(c));
}

const std::string kElsewhere = "elsewhere.example.org";

INSTANTIATE_TEST_SUITE_P(
    Machines, FocusedProcess,
    ::testing::Values(Case{"NotSaid", std::nullopt, Said::ours, false, true},
                      Case{"ThisMachine", thisHost(), Said::ours, false, true},
                      Case{"ThisMachineWithItsDomain", thisHost() + ".example.org", Said::ours, false, true},
                      Case{"Elsewhere", kElsewhere, Said::ours, false, false},
                      Case{"WithoutPidNotSaid", std::nullopt, Said::nothing, false, true},
                      Case{"WithoutPidThisMachine", thisHost(), Said::nothing, false, true},
                      Case{"WithoutPidElsewhere", kElsewhere, Said::nothing, false, false},
                      Case{"WithoutPidChildOfWindowElsewhere", kElsewhere, Said::nothing, true, false},
                      Case{"WithoutPidChildOfOurWindow", thisHost(), Said::nothing, true, true},
                      Case{"PidOfNoProcess", thisHost(), Said::gone, false, true},
                      Case{"PidOfNoProcessElsewhere", kElsewhere, Said::gone, false, false}),
    [](const auto& info) { return info.param.name; });

// A server without the X-Resource extension: only _NET_WM_PID names a
// process.
TEST(FocusedProcessWithoutXResource, IsNamedOnlyByTheWindow) {
  testing::DesktopSession session({.accessibility = false, .extensionsOff = {"X-Resource"}});
  ASSERT_TRUE(session.ok()) << session.failure();
  session.exportToThisProcess();
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  for (const Case& c : {Case{"Said", std::nullopt, Said::ours, false, true},
                        Case{"WithoutPid", std::nullopt, Said::nothing, false, false}}) {
    SCOPED_TRACE(c.name);
    focusWindow(display, c);
    x11typing::XTestKeyboard keyboard;
    EXPECT_EQ(keyboard.focusedProcess(), expectedFor(c));
  }
  XCloseDisplay(display);
}

class OwnerOfWindow : public testing::WithPlainDisplay<> {};

// The server names the client by the client part of the window's id: a
// window of a client that has gone (a program that quit just now) has no
// owner.
TEST_F(OwnerOfWindow, IsItsClientWhileConnected) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  const Window window = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 10, 10, 0, 0, 0);
  XSync(other, False);
  x11::WindowOwner owner(display_);
  EXPECT_EQ(owner.of(window), std::optional<pid_t>(::getpid()));
  XCloseDisplay(other);
  // The server forgets the client once it has read the connection's end.
  XSync(display_, False);
  EXPECT_TRUE(testing::waitFor([&] { return !owner.of(window).has_value(); }));
}

// A program in a pid namespace of its own (a sandbox) sets its id there as
// _NET_WM_PID, which names another process here (1: init): the process is
// the client that made the window.
class SandboxedProgram : public testing::WithPlainDisplay<> {};

TEST_F(SandboxedProgram, IsKnownByItsIdHere) {
  // As root a pid namespace needs no user namespace (in which the program
  // would run as a root it is not).
  std::vector<std::string> argv = {"unshare", "--pid", "--fork", "--kill-child"};
  if (::geteuid() != 0) argv.insert(argv.begin() + 1, {"--user", "--map-root-user"});
  std::vector<std::string> probe = argv;
  probe.push_back("true");
  if (testing::runCommand(probe) != 0) GTEST_SKIP() << "no pid namespaces for this user here";
  testing::ProcessOptions options;
  options.environment = session_.environment();
  options.reportFd = 3;
  options.logFile = (session_.runtimeDir() / "sandboxed.log").string();
  argv.push_back(QUENDRIX_GTK3_TARGET);
  testing::ChildProcess sandbox(argv, options);
  const std::string window = sandbox.readLine();
  ASSERT_FALSE(window.empty()) << "the sandboxed program showed no window";
  pid_t program = 0;
  std::ifstream("/proc/" + std::to_string(sandbox.pid()) + "/task/" + std::to_string(sandbox.pid()) + "/children") >>
      program;
  ASSERT_GT(program, 0);
  XSetInputFocus(display_, std::stoul(window), RevertToParent, CurrentTime);
  XSync(display_, False);
  x11typing::XTestKeyboard keyboard;
  EXPECT_EQ(keyboard.focusedProcess(), std::optional<pid_t>(program));
}

}  // namespace
}  // namespace quendrix
