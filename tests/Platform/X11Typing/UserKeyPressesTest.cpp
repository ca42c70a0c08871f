// The watcher of the user's own key presses reads them as they come: a
// session's typing between dictations must not pile up unread on its
// connection (and then in the X server). A real Xvfb, keys from XTest.

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "Patience.h"
#include "PlainDisplay.h"
#include "Platform/X11Typing/ClientConnections.h"
#include "Platform/X11Typing/UserKeyPresses.h"

// Xlib last: it defines Status, Bool, None and friends.
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace quendrix {
namespace {

using x11typing::ClientConnections;
using x11typing::UserKeyPresses;

class UserKeyPressesTest : public testing::WithPlainDisplay<> {};

TEST_F(UserKeyPressesTest, ReadsTheSessionsKeysAsTheyCome) {
  UserKeyPresses watcher;
  ASSERT_TRUE(watcher.available());
  const KeyCode key = XKeysymToKeycode(display_, XK_a);
  ASSERT_NE(key, 0);
  // Our own connections to the display: this test's and the watcher's.
  const auto connections = ClientConnections::find(::getpid(), ConnectionNumber(display_));
  ASSERT_TRUE(connections.has_value());
  for (int i = 0; i < 2000; ++i) {
    XTestFakeKeyEvent(display_, key, True, CurrentTime);
    XTestFakeKeyEvent(display_, key, False, CurrentTime);
  }
  XSync(display_, False);
  std::optional<std::size_t> waiting = connections->inFlight();
  for (const auto until = std::chrono::steady_clock::now() + testing::kMustHappenWithin;
       waiting != std::size_t{0} && std::chrono::steady_clock::now() < until; waiting = connections->inFlight()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(waiting, std::size_t{0}) << "bytes of key events left unread on our connections";
}

}  // namespace
}  // namespace quendrix
