// Typing on real headless Wayland sessions: a private compositor (chosen by
// QUENDRIX_TEST_COMPOSITOR: mutter, kwin or sway), D-Bus and AT-SPI buses,
// GTK 3, GTK 4 and Qt 6 windows as targets, and a GTK 4 window in the
// background that keeps its entry FOCUSED and must receive nothing.

#include "Platform/WaylandTyping/WaylandTextInjectorBackend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include "AtspiProbe.h"
#include "ChildProcess.h"
#include "QuendrixCore/Typing/TextInjector.h"
#include "WaylandSession.h"

namespace quendrix {
namespace {

using testing::AtspiProbe;
using testing::ChildProcess;
using testing::Compositor;
using testing::WaylandSession;
using testing::waitFor;

constexpr auto kAppear = std::chrono::seconds(60);

Compositor compositorUnderTest() {
  const char* name = std::getenv("QUENDRIX_TEST_COMPOSITOR");
  const std::string chosen = name ? name : "sway";
  if (chosen == "mutter") return Compositor::mutter;
  if (chosen == "kwin") return Compositor::kwin;
  return Compositor::sway;
}

// One session per process: the accessibility library joins one bus.
WaylandSession* session = nullptr;

class SessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    session = new WaylandSession(compositorUnderTest());
    if (session->ok()) {
      session->exportToThisProcess();
      AtspiProbe::connect();
    }
  }
  void TearDown() override {
    delete session;
    session = nullptr;
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

// A target window; `ready` once it is shown.
struct Window {
  std::unique_ptr<ChildProcess> process;
  pid_t pid() const { return process->pid(); }
};

Window start(const std::string& toolkit, const std::string& title, const std::string& option = {}) {
  testing::ProcessOptions p;
  p.reportFd = 3;
  p.environment = session->environment();
  p.logFile = (session->runtimeDir() / (title + ".log")).string();
  std::vector<std::string> argv;
  if (toolkit == "qt6") {
    argv = {QUENDRIX_QT6_TARGET};
  } else {
    argv = {"/usr/bin/python3", QUENDRIX_WAYLAND_TARGET, toolkit, title};
    if (!option.empty()) argv.push_back(option);
  }
  Window window{std::make_unique<ChildProcess>(argv, p)};
  window.process->readLine(kAppear);
  return window;
}

// The text of the focused field of `pid`; nullopt when none shows.
std::optional<std::string> focusedText(pid_t pid) {
  auto* field = AtspiProbe::focusedTextOf(pid, std::chrono::seconds(20));
  if (!field) return std::nullopt;
  std::string text = AtspiProbe::text(field);
  AtspiProbe::release(field);
  return text;
}

class WaylandTyping : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (session->missing()) GTEST_SKIP() << session->failure();
    ASSERT_TRUE(session->ok()) << session->failure();
  }
};

// Starts the GTK 4 window that stays in the background, then the target,
// and waits until the target's window is the active one.
struct Scene {
  Window background;
  Window target;
  _AtspiAccessible* backgroundEntry = nullptr;
  ~Scene() { AtspiProbe::release(backgroundEntry); }
  // What the background entry holds, focused or not.
  std::string backgroundText() const { return backgroundEntry ? AtspiProbe::text(backgroundEntry) : "?"; }
};

void arrange(Scene& scene, const std::string& toolkit, const std::string& option = {}) {
  scene.background = start("gtk4", "background");
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::windowActive(scene.background.pid()); }, kAppear))
      << "the background window never became active";
  ASSERT_EQ(focusedText(scene.background.pid()), std::optional<std::string>(""));
  auto entries = AtspiProbe::entriesOf(scene.background.pid(), 1);
  ASSERT_EQ(entries.size(), 1u);
  scene.backgroundEntry = entries.front();
  scene.target = start(toolkit, "target", option);
  ASSERT_TRUE(waitFor(
      [&] {
        return AtspiProbe::windowActive(scene.target.pid()) && !AtspiProbe::windowActive(scene.background.pid());
      },
      kAppear))
      << "the target window never became the active one";
  ASSERT_TRUE(focusedText(scene.target.pid()).has_value()) << "the target shows no focused field";
}

TEST_P(WaylandTyping, TypesCorrectsAndClearsOnlyTheActiveWindowsField) {
  Scene scene;
  arrange(scene, GetParam());
  if (HasFatalFailure()) return;
  // Where the background entry is still marked FOCUSED (GTK 4 on some
  // compositors), a search for "any focused field" would type into it.
  std::cout << "background entry still FOCUSED: " << AtspiProbe::focused(scene.backgroundEntry) << "\n";

  WaylandTextInjectorBackend backend;
  TextInjector injector(TypingConfiguration::defaults(), backend);
  const std::string first = "Hello w\u00f6rld \U0001F600";
  auto typed = injector.inject(first);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(focusedText(scene.target.pid()), first);
  EXPECT_EQ(backend.focusedTextBeforeCaret(), first);

  // A live correction: only the tail after the common prefix changes.
  const std::string corrected = "Hello world, again";
  ASSERT_TRUE(injector.replaceLastPartial(first, corrected).has_value());
  EXPECT_EQ(focusedText(scene.target.pid()), corrected);
  EXPECT_EQ(backend.focusedTextBeforeCaret(), corrected);
  EXPECT_FALSE(backend.focusedElementIdentity().empty());

  ASSERT_TRUE(injector.clearFocusedField().has_value());
  EXPECT_EQ(focusedText(scene.target.pid()), std::optional<std::string>(""));

  EXPECT_EQ(scene.backgroundText(), "") << "the background window's entry received text";
}

INSTANTIATE_TEST_SUITE_P(Toolkits, WaylandTyping, ::testing::Values("gtk3", "gtk4", "qt6"),
                         [](const auto& info) { return info.param; });

// A password field is never written, and with no keystroke route nothing
// else gets the text either: the failure is reported.
TEST(WaylandTypingRefusals, PasswordFieldIsNeverWritten) {
  if (session->missing()) GTEST_SKIP() << session->failure();
  ASSERT_TRUE(session->ok()) << session->failure();
  Scene scene;
  arrange(scene, "gtk3", "--password");
  if (HasFatalFailure()) return;
  WaylandTextInjectorBackend backend;
  TextInjector injector(TypingConfiguration::defaults(), backend);
  EXPECT_FALSE(injector.inject("secret").has_value());
  EXPECT_FALSE(backend.focusedTextBeforeCaret().has_value());
  EXPECT_FALSE(injector.clearFocusedField().has_value());
  // Read back masked: seven bullets, the length of "hunter2".
  EXPECT_EQ(focusedText(scene.target.pid()), std::optional<std::string>("\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF\u25CF"));
  EXPECT_EQ(scene.backgroundText(), "");
}

}  // namespace
}  // namespace quendrix
