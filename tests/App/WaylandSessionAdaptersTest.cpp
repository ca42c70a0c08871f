// The adapters the composition root picks in real headless Wayland sessions,
// each desktop set up as its users have it (one desktop per process, chosen
// by QUENDRIX_TEST_COMPOSITOR): the hotkey route is judged by what the
// desktop does, not by what its environment or its portal claims.

#include <gtest/gtest.h>

#include <cstdlib>

#include "App/SessionAdapters.h"
#include "ManualExecutor.h"
#include "WaylandSession.h"

namespace quendrix {
namespace {

using testing::Compositor;
using testing::compositorUnderTest;
using testing::WaylandSession;


bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(WaylandSessionAdapters, RouteOfTheDesktop) {
  const Compositor compositor = compositorUnderTest();
  WaylandSession session(compositor);
  if (session.missing()) GTEST_SKIP() << session.failure();
  ASSERT_TRUE(session.ok()) << session.failure();
  // GNOME with KDE's backend installed too (the portal then lists a
  // GlobalShortcuts interface whose calls fail), Plasma with its own.
  if (compositor != Compositor::sway) {
    ASSERT_TRUE(session.startPortal(/*alsoKde=*/compositor == Compositor::mutter));
  }
  session.exportToThisProcess();
  testing::ManualExecutor main;
  const auto adapters = makeSessionAdapters(main, SessionEnvironment::current());
  SCOPED_TRACE(adapters.description);
  EXPECT_EQ(adapters.kind, SessionKind::wayland);
  switch (compositor) {
    case Compositor::mutter:
      EXPECT_EQ(adapters.hotkeys, HotkeySource::boundCommands);
      EXPECT_FALSE(adapters.releaseBindings);
      EXPECT_TRUE(contains(adapters.commandHint, "quendrix --toggle")) << adapters.commandHint;
      EXPECT_TRUE(adapters.offersGnomeShortcut);
      EXPECT_TRUE(contains(adapters.description, "toggle mode only"));
      break;
    case Compositor::kwin:
      EXPECT_EQ(adapters.hotkeys, HotkeySource::shortcutsPortal);
      EXPECT_EQ(adapters.commandHint, "");
      break;
    case Compositor::sway:
      // Sway as Debian starts it names no desktop: its socket tells.
      EXPECT_EQ(std::getenv("XDG_CURRENT_DESKTOP"), nullptr);
      EXPECT_EQ(adapters.hotkeys, HotkeySource::boundCommands);
      EXPECT_TRUE(adapters.releaseBindings);
      EXPECT_TRUE(contains(adapters.commandHint, "--release")) << adapters.commandHint;
      EXPECT_TRUE(contains(adapters.description, "keystrokes through the virtual keyboard"));
      break;
  }
}

}  // namespace
}  // namespace quendrix
