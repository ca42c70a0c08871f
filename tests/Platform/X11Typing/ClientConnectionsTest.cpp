// Another process's connections to the X server, read from the kernel: a
// real Xvfb, a client that has events waiting, and one that has none.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ChildProcess.h"
#include "Patience.h"
#include "PlainDisplay.h"
#include "Platform/X11Typing/ClientConnections.h"

// Xlib last: it defines Status, Bool, None and friends.
#include <X11/Xatom.h>

namespace quendrix {
namespace {

using x11typing::ClientConnections;

class ClientConnectionsTest : public testing::WithPlainDisplay<> {
 protected:
  std::error_code ignored_;
};

// A child that listens for property changes on a window of its own and
// reads nothing until told to: what the server sends it waits on its
// connection.
TEST_F(ClientConnectionsTest, CountsWhatTheServerWroteUntilTheClientReadsIt) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe(toChild), 0);
  ASSERT_EQ(::pipe(fromChild), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) ::_exit(1);
    const Window window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 10, 10, 0, 0, 0);
    XSelectInput(display, window, PropertyChangeMask);
    XSync(display, False);
    const unsigned long id = window;
    if (::write(fromChild[1], &id, sizeof id) != sizeof id) ::_exit(1);
    char go = 0;
    if (::read(toChild[0], &go, 1) != 1) ::_exit(1);
    XSync(display, False);  // reads everything waiting
    if (::write(fromChild[1], &go, 1) != 1) ::_exit(1);
    (void)::read(toChild[0], &go, 1);
    ::_exit(0);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  unsigned long window = 0;
  ASSERT_EQ(::read(fromChild[0], &window, sizeof window), static_cast<ssize_t>(sizeof window));

  const auto connections = ClientConnections::find(child, ConnectionNumber(display_));
  ASSERT_TRUE(connections) << "the child's connection to the server was not found";
  ASSERT_EQ(connections->inFlight(), 0u);

  const Atom name = XInternAtom(display_, "QUENDRIX_TEST", False);
  const int changes = 20;
  for (int i = 0; i < changes; ++i) {
    XChangeProperty(display_, window, name, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&i), 1);
  }
  XSync(display_, False);
  const auto waiting = connections->inFlight();
  ASSERT_TRUE(waiting);
  EXPECT_EQ(*waiting, changes * 32u) << "one 32-byte event per change";

  char go = 1;
  ASSERT_EQ(::write(toChild[1], &go, 1), 1);
  ASSERT_EQ(::read(fromChild[0], &go, 1), 1);
  EXPECT_EQ(connections->inFlight(), 0u);

  ::close(toChild[1]);
  ::close(fromChild[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_FALSE(connections->inFlight()) << "a connection that is gone cannot be asked";
}

TEST_F(ClientConnectionsTest, AProcessWithoutAConnectionHasNone) {
  testing::ChildProcess sleeper({"sleep", "30"});
  // Until it runs its program, the child holds copies of our descriptors,
  // our connection among them.
  const auto exe = "/proc/" + std::to_string(sleeper.pid()) + "/exe";
  const auto until = std::chrono::steady_clock::now() + testing::kMustHappenWithin;
  while (!std::filesystem::read_symlink(exe, ignored_).string().ends_with("/sleep") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(ClientConnections::find(sleeper.pid(), ConnectionNumber(display_)));
  EXPECT_FALSE(ClientConnections::find(999999999, ConnectionNumber(display_)));
}

}  // namespace
}  // namespace quendrix
