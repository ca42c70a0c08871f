// Typing into an application that is not on any accessibility bus (the
// session has none): everything goes through keys, nothing blocks, and
// nothing is cleared blindly. The GTK target echoes its field's text to us.

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "KeyboardGroup.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
#include "QuendrixCore/Typing/StreamingInjectionBroker.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix {
namespace {

using namespace testing;

class WithoutAccessibility : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!session_.ok()) GTEST_FAIL() << session_.failure();
    session_.exportToThisProcess();
    ProcessOptions options;
    options.environment = session_.environment();
    options.environment["QUENDRIX_ECHO_TEXT"] = "1";
    options.environment["NO_AT_BRIDGE"] = "1";
    options.reportFd = 3;
    target_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_GTK3_TARGET}, options);
    const std::string window = target_->readLine();
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", window}, nullptr, session_.environment()), 0);
  }

  // Reads the echoed text until it equals `expected` (or nothing comes for
  // as long as anything must take).
  bool fieldShows(const std::string& expected) {
    for (;;) {
      if (last_ == expected) return true;
      const std::string line = target_->readLine();
      if (line.empty()) {
        if (last_ != expected) std::cerr << "the field shows \"" << last_ << "\"\n";
        return last_ == expected;
      }
      if (line.rfind("text:", 0) == 0) last_ = line.substr(5);
      if (last_ == expected) return true;
    }
  }

  DesktopSession session_{DesktopOptions{.accessibility = false}};
  std::unique_ptr<ChildProcess> target_;
  std::string last_;
};

TEST_F(WithoutAccessibility, TypesKeysAndRefusesToClearBlindly) {
  AtspiXTestTextInjectorBackend backend;
  TextInjector injector(TypingConfiguration::defaults(), backend);
  EXPECT_EQ(injector.inject("caf\u00e9 \u2013 na\u00efve \U0001F600 \u00df\u00f8\u20ac"),
            InjectionPath::syntheticKeystrokes);
  EXPECT_TRUE(fieldShows("caf\u00e9 \u2013 na\u00efve \U0001F600 \u00df\u00f8\u20ac"));

  // Without a readable field, one press per character (GTK erases clusters).
  ASSERT_TRUE(injector.replaceLastPartial("na\u00efve \U0001F600 \u00df\u00f8\u20ac", "na\u00efve!"));
  EXPECT_TRUE(fieldShows("caf\u00e9 \u2013 na\u00efve!"));

  EXPECT_EQ(injector.clearFocusedField(), unexpected(InjectionError::noFocusedElement));
  EXPECT_EQ(backend.attemptAccessibilityInsert("x"), unexpected(InjectionError::noFocusedElement));
  EXPECT_FALSE(backend.focusedElementIdentity().empty());  // the X focus window still tells fields apart
  EXPECT_TRUE(fieldShows("caf\u00e9 \u2013 na\u00efve!"));
}

// A live dictation while the user holds a dictation hotkey with modifiers,
// in an application that only takes keys: its field cannot be read, so the
// partials are not typed (their corrections would be blind), and the final
// text goes in as keys with the modifiers released for the run and pressed
// again after it, while the held Space does not repeat into the field. The Space repeats every 2 ms, so that a repeat still
// running once the modifiers are up types spaces before the first key, and
// the dictation starts with a word on the keyboard map or with one whose
// first letter waits for a spare keycode to be mapped.
struct HeldHotkeyCase {
  const char* name;
  const char* firstWord;
  friend void PrintTo(const HeldHotkeyCase& c, std::ostream* os) { *os << c.name; }
};

class WithoutAccessibilityHotkeyHeld : public WithoutAccessibility, public ::testing::WithParamInterface<HeldHotkeyCase> {};

TEST_P(WithoutAccessibilityHotkeyHeld, TheFinalTextGoesInAsKeysWhileTheHotkeyIsHeld) {
  const auto& env = session_.environment();
  const std::string word = GetParam().firstWord;
  ASSERT_TRUE(setKeyRepeatRate(500, 2));
  ASSERT_EQ(runCommand({"xdotool", "keydown", "Control_L", "keydown", "Alt_L", "keydown", "space"}, nullptr, env), 0);
  std::this_thread::sleep_for(std::chrono::seconds(1));  // past the auto-repeat delay
  AtspiXTestTextInjectorBackend backend;
  TextInjector injector({0.03, true}, backend);  // slow keys: a run outlasts several repeats
  StreamingInjectionBroker broker(injector, 0.2);
  const auto t0 = StreamingInjectionBroker::Clock::now();
  for (const auto& [partial, ms] : {std::pair{word + " sir and", 0}, std::pair{word + " madam and so", 300}}) {
    auto outcome = broker.handlePartial(partial, t0 + std::chrono::milliseconds(ms));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, PartialOutcome::Kind::skippedUnreadable);
  }
  ASSERT_TRUE(broker.commitFinal(word + " madam, hello."));
  EXPECT_TRUE(fieldShows(word + " madam, hello."));
  EXPECT_TRUE(keyIsDown("Control_L"));
  EXPECT_TRUE(keyIsDown("Alt_L"));
  runCommand({"xdotool", "keyup", "space", "keyup", "Alt_L", "keyup", "Control_L"}, nullptr, env);
  EXPECT_TRUE(fieldShows(word + " madam, hello."));
}

INSTANTIATE_TEST_SUITE_P(FirstWord, WithoutAccessibilityHotkeyHeld,
                         ::testing::Values(HeldHotkeyCase{"OnTheKeyboardMap", "Dear"},
                                HeldHotkeyCase{"OnASpareKeycode", "\u00c9lise"}),
                         [](const ::testing::TestParamInfo<HeldHotkeyCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quendrix
