// Global shortcuts through the GlobalShortcuts portal of a real headless
// Plasma session (kwin with KDE's portal backend): a held combination gives
// exactly one press and one release, however often the key repeats.

#include "Platform/Portal/PortalShortcutGrabber.h"

#include <gtest/gtest.h>

#include "ChildProcess.h"
#include "ManualExecutor.h"
#include "WaylandSession.h"

namespace quendrix {
namespace {

using testing::ChildProcess;
using testing::Compositor;
using testing::ManualExecutor;
using testing::WaylandSession;

TEST(PortalShortcutGrabber, TriggerTextFollowsThePortalsNotation) {
  EXPECT_EQ(PortalShortcutGrabber::trigger(*KeyCombination::parse("Ctrl+Alt+Space")), "CTRL+ALT+Space");
  EXPECT_EQ(PortalShortcutGrabber::trigger(*KeyCombination::parse("Shift+Super+D")), "SHIFT+LOGO+D");
}

TEST(PortalShortcutGrabber, AHeldShortcutGivesOnePressAndOneRelease) {
  WaylandSession session(Compositor::kwin);
  if (session.missing()) GTEST_SKIP() << session.failure();
  ASSERT_TRUE(session.ok()) << session.failure();
  ASSERT_TRUE(session.startPortal());
  session.exportToThisProcess();

  ManualExecutor main;
  auto grabber = PortalShortcutGrabber::open(main);
  ASSERT_TRUE(grabber) << "no GlobalShortcuts portal";
  std::vector<bool> events;
  grabber->setKeyHandler([&](const KeyCombination& combination, bool pressed) {
    EXPECT_EQ(combination.text(), "Ctrl+Alt+D");
    events.push_back(pressed);
  });
  ASSERT_TRUE(grabber->grab(*KeyCombination::parse("Ctrl+Alt+D")).has_value());
  ASSERT_TRUE(main.runUntil([&] { return grabber->sessionOpen(); }, std::chrono::seconds(60)))
      << "the desktop made no shortcuts session";

  // Ctrl, Alt and d held 1.5 s through the desktop's remote-desktop portal.
  testing::ProcessOptions p;
  p.reportFd = 3;
  p.environment = session.environment();
  p.logFile = (session.runtimeDir() / "hold.log").string();
  ChildProcess hold({"/usr/bin/python3", std::string(QUENDRIX_TEST_SUPPORT_DIR) + "/portal_hold_keys.py", "1.5",
                     "ffe3", "ffe9", "64"},
                    p);
  ASSERT_EQ(hold.readLine(std::chrono::seconds(90)), "done");
  main.runUntil([&] { return events.size() >= 2; });
  // Late repeats, if any, would show up now.
  main.runUntil([] { return false; }, std::chrono::milliseconds(500));
  EXPECT_EQ(events, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace quendrix
