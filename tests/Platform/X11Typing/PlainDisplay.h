#pragma once
// A test fixture with a private Xvfb and D-Bus session (no accessibility
// bus) exported to this process, and our own connection to its display.

#include <gtest/gtest.h>

#include "DesktopSession.h"

// Xlib last: it defines Status, Bool, None and friends.
#include <X11/Xlib.h>

namespace quendrix::testing {

template <typename Base = ::testing::Test>
class WithPlainDisplay : public Base {
 protected:
  void SetUp() override {
    if (!session_.ok()) GTEST_FAIL() << session_.failure();
    session_.exportToThisProcess();
    display_ = XOpenDisplay(nullptr);
    ASSERT_NE(display_, nullptr);
  }
  void TearDown() override {
    if (display_) XCloseDisplay(display_);
  }

  DesktopSession session_{DesktopOptions{.accessibility = false}};
  Display* display_ = nullptr;
};

}  // namespace quendrix::testing
