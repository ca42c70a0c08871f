// Sway's focused window: read from window trees, and followed on a real
// headless Sway (as Debian's session starts it) with two GTK windows, where
// the history must answer for a moment before the latest focus change.

#include "Platform/Sway/SwayWindowFocus.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "ChildProcess.h"
#include "WaylandSession.h"

namespace quendrix {
namespace {

using testing::ChildProcess;
using testing::Compositor;
using testing::WaylandSession;
using testing::waitFor;

TEST(SwayTree, FocusedViewIsTheOneMarkedFocused) {
  using Window = WindowFocus::Window;
  const struct {
    const char* name;
    const char* tree;
    std::optional<Window> expected;
  } cases[] = {
      {"tiled view deep in the tree",
       R"({"id":1,"type":"root","focused":false,"nodes":[{"id":3,"type":"output","nodes":[{"id":4,
          "type":"workspace","nodes":[{"id":7,"type":"con","focused":false,"pid":70},
          {"id":8,"type":"con","focused":true,"pid":80}]}]}]})",
       Window{8, 80}},
      {"floating view",
       R"({"id":1,"type":"root","nodes":[{"id":4,"type":"workspace","nodes":[],
          "floating_nodes":[{"id":9,"type":"floating_con","focused":true,"pid":90}]}]})",
       Window{9, 90}},
      {"empty workspace focused",
       R"({"id":1,"type":"root","nodes":[{"id":4,"type":"workspace","focused":true,"nodes":[]}]})", std::nullopt},
      {"view without a process (Xwayland, unknown)",
       R"({"id":1,"type":"root","nodes":[{"id":5,"type":"con","focused":true}]})", Window{5, 0}},
      {"nothing focused", R"({"id":1,"type":"root","nodes":[]})", std::nullopt},
      {"not a tree", "sway: error", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SwayWindowFocus::focusedInTree(c.tree), c.expected) << c.name;
  }
}

TEST(SwayWindowFocus, HistoryAnswersForTheMomentAsked) {
  WaylandSession session(Compositor::sway);
  if (session.missing()) GTEST_SKIP() << session.failure();
  ASSERT_TRUE(session.ok()) << session.failure();
  const auto& environment = session.environment();
  ASSERT_EQ(environment.count("XDG_CURRENT_DESKTOP"), 0u);
  const BootClockTime beforeAnything = bootClockNow();
  auto focus = SwayWindowFocus::open(environment.at("SWAYSOCK"));
  ASSERT_TRUE(focus);
  EXPECT_EQ(focus->focusedAt(beforeAnything - std::chrono::seconds(1)), std::nullopt);

  auto window = [&](const std::string& title) {
    testing::ProcessOptions p;
    p.environment = environment;
    p.reportFd = 3;
    auto process = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", QUENDRIX_WAYLAND_TARGET, "gtk3", title}, p);
    EXPECT_EQ(process->readLine(), "ready");
    return process;
  };
  // Focused now, and the history has caught up with it.
  auto focusedOn = [&](pid_t pid) {
    const auto now = focus->focused();
    const auto recorded = focus->focusedAt(bootClockNow());
    return now && now->pid == pid && recorded == now;
  };
  auto first = window("first");
  ASSERT_TRUE(waitFor([&] { return focusedOn(first->pid()); }));
  auto second = window("second");
  ASSERT_TRUE(waitFor([&] { return focusedOn(second->pid()); }));
  const auto secondWindow = focus->focused();
  const BootClockTime whileSecond = bootClockNow();

  ASSERT_EQ(session.swaymsg({"[pid=" + std::to_string(first->pid()) + "] focus"}), 0);
  ASSERT_TRUE(waitFor([&] { return focusedOn(first->pid()); }));
  EXPECT_EQ(focus->focusedAt(whileSecond), secondWindow);
  EXPECT_EQ(focus->focusedAt(bootClockNow())->pid, first->pid());

  // The focused window closes: the focus goes on to the other one.
  first.reset();
  EXPECT_TRUE(waitFor([&] { return focusedOn(second->pid()); }));
}

}  // namespace
}  // namespace quendrix
