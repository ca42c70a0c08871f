// The composition root's choice of hotkey source and typing route for the
// session it runs in, from the session's environment.

#include "App/SessionAdapters.h"

#include <gtest/gtest.h>

#include "ManualExecutor.h"
#include "Platform/WaylandTyping/WaylandTextInjectorBackend.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
#include "QuendrixCore/Hotkeys/UnavailableKeyGrabber.h"

namespace quendrix {
namespace {

struct Case {
  const char* name;
  SessionEnvironment environment;
  SessionKind kind;
  HotkeySource hotkeys;
  bool releaseBindings;
  bool virtualKeyboard = false;  // keystrokes through wtype
};

class SessionAdaptersTest : public ::testing::TestWithParam<Case> {};

TEST_P(SessionAdaptersTest, PicksTheAdaptersOfTheSession) {
  const Case& c = GetParam();
  // No display anywhere: an X11 session must say its grabs are unavailable
  // rather than reach the machine's display.
  ::unsetenv("DISPLAY");
  // Nor a bus: a Wayland session looks for the desktop portal there.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/quendrix-test-bus", 1);
  testing::ManualExecutor main;
  EXPECT_EQ(c.environment.kind(), c.kind);
  auto adapters = makeSessionAdapters(main, c.environment);
  EXPECT_EQ(adapters.kind, c.kind);
  EXPECT_EQ(adapters.hotkeys, c.hotkeys);
  ASSERT_TRUE(adapters.typing);
  ASSERT_TRUE(adapters.keyGrabber);
  EXPECT_FALSE(adapters.description.empty());
  if (c.kind == SessionKind::wayland) {
    EXPECT_NE(dynamic_cast<WaylandTextInjectorBackend*>(adapters.typing.get()), nullptr);
    EXPECT_EQ(adapters.releaseBindings, c.releaseBindings);
    EXPECT_EQ(adapters.description.find("keystrokes through the virtual keyboard") != std::string::npos,
              c.virtualKeyboard)
        << adapters.description;
    // Without a shortcuts portal a recorded combination is refused with the
    // reason, never silently taken.
    auto grabbed = adapters.keyGrabber->grab(KeyCombination{});
    ASSERT_FALSE(grabbed.has_value());
    EXPECT_NE(grabbed.error().detail.find("quendrix --toggle"), std::string::npos);
    EXPECT_EQ(adapters.description.find("toggle mode only") == std::string::npos, c.releaseBindings);
    // Something to bind, and the hold-mode bindings only where the desktop
    // has a release binding.
    EXPECT_NE(adapters.commandHint.find("quendrix --toggle"), std::string::npos);
    if (c.releaseBindings) EXPECT_NE(adapters.commandHint.find("--release"), std::string::npos);
    EXPECT_EQ(adapters.commandHint.find("only toggle mode works here") != std::string::npos,
              std::string(c.name) == "gnome");
  } else {
    EXPECT_NE(dynamic_cast<AtspiXTestTextInjectorBackend*>(adapters.typing.get()), nullptr);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionAdaptersTest,
    ::testing::Values(
        Case{"gnome", {"wayland", "wayland-0", "GNOME"}, SessionKind::wayland, HotkeySource::boundCommands, false},
        Case{"sway", {"wayland", "wayland-1", "sway"}, SessionKind::wayland, HotkeySource::boundCommands, true, true},
        // Sway as Debian's session starts it names no desktop; its socket
        // tells, also where a desktop is named by mistake.
        Case{"swayBySocket", {"wayland", "wayland-1", "", "/nonexistent/sway-ipc.sock"}, SessionKind::wayland,
             HotkeySource::boundCommands, true, true},
        Case{"swayNamedOtherwise", {"wayland", "wayland-1", "GNOME", "/nonexistent/sway-ipc.sock"},
             SessionKind::wayland, HotkeySource::boundCommands, true, true},
        // labwc: the virtual keyboard, but no release bindings.
        Case{"labwc", {"wayland", "wayland-0", "", "", true}, SessionKind::wayland, HotkeySource::boundCommands,
             false, true},
        Case{"socketOnly", {"", "wayland-0", ""}, SessionKind::wayland, HotkeySource::boundCommands, false},
        Case{"x11Declared", {"x11", "wayland-0", "GNOME"}, SessionKind::x11, HotkeySource::none, true},
        Case{"noDisplay", {"", "", ""}, SessionKind::x11, HotkeySource::none, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The user interface goes through XWayland only in a Wayland session that
// offers it, and never against a platform the user chose.
TEST(SessionEnvironment, UserInterfaceRunsThroughXWaylandWhereOffered) {
  const struct {
    const char* sessionType;
    const char* display;
    const char* chosen;
    const char* expected;
  } cases[] = {
      {"wayland", ":1", nullptr, "xcb"},
      {"wayland", nullptr, nullptr, nullptr},
      {"wayland", ":1", "wayland", "wayland"},
      {"x11", ":0", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    c.display ? ::setenv("DISPLAY", c.display, 1) : ::unsetenv("DISPLAY");
    c.chosen ? ::setenv("QT_QPA_PLATFORM", c.chosen, 1) : ::unsetenv("QT_QPA_PLATFORM");
    preferXWaylandForTheUserInterface(SessionEnvironment{c.sessionType, "wayland-0", "GNOME"});
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    EXPECT_EQ(platform ? std::string(platform) : std::string("(unset)"),
              c.expected ? std::string(c.expected) : std::string("(unset)"))
        << c.sessionType << " " << (c.display ? c.display : "no display");
  }
  ::unsetenv("QT_QPA_PLATFORM");
  ::unsetenv("DISPLAY");
}

TEST(SessionEnvironment, DesktopNamesAreMatchedWholeAndWithoutCase) {
  SessionEnvironment environment{"wayland", "wayland-0", "ubuntu:GNOME"};
  EXPECT_TRUE(environment.desktopIs("gnome"));
  EXPECT_TRUE(environment.desktopIs("ubuntu"));
  EXPECT_FALSE(environment.desktopIs("GNOME-Flashback"));
  EXPECT_FALSE(SessionEnvironment{}.desktopIs("GNOME"));
}

}  // namespace
}  // namespace quendrix
