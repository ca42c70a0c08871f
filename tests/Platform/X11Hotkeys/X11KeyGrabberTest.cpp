// The shortcut facility against a real X server: a private Xvfb per test
// suite, keys typed through XTest by a second client.

#include <chrono>
#include <map>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "DesktopSession.h"
#include "ManualExecutor.h"
#include "Platform/X11Hotkeys/X11KeyGrabber.h"
#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"
#include "XTestKeyboard.h"

namespace quendrix {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::ManualExecutor;
using testing::TempDir;
using testing::XTestKeyboard;

class X11KeyGrabberTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    session_ = new DesktopSession(testing::DesktopOptions{.display = true, .sessionBus = false});
  }
  static void TearDownTestSuite() {
    delete session_;
    session_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(session_->ok()) << session_->failure();
    keyboard_ = std::make_unique<XTestKeyboard>(session_->display());
    ASSERT_TRUE(keyboard_->ok());
    auto grabber = X11KeyGrabber::open(executor_, session_->display());
    ASSERT_TRUE(grabber) << grabber.error().debugDescription();
    grabber_ = std::move(*grabber);
    defaults_ = std::make_unique<UserDefaults>(dir_ / "user-defaults.json");
    shortcuts_ = std::make_unique<StoredGlobalShortcuts>(*defaults_, *grabber_);
  }

  void TearDown() override {
    shortcuts_.reset();
    grabber_.reset();
    keyboard_.reset();
  }

  // Counts the events each name receives.
  void watch(const std::string& name) {
    shortcuts_->addKeyDownHandler(ShortcutName(name), [this, name] { ++downs_[name]; });
    shortcuts_->addKeyUpHandler(ShortcutName(name), [this, name] { ++ups_[name]; });
  }

  // Lets posted events arrive for a while, whatever happens.
  void pump(std::chrono::milliseconds duration) {
    executor_.runUntil([] { return false; }, duration);
  }
  bool waitForCount(std::map<std::string, int>& counts, const std::string& name, int count) {
    return executor_.runUntil([&] { return counts[name] >= count; });
  }

  void pressCtrlAlt(const std::string& key) {
    keyboard_->press("Control_L");
    keyboard_->press("Alt_L");
    keyboard_->press(key);
  }
  void releaseCtrlAlt(const std::string& key, bool modifiersFirst = false) {
    if (modifiersFirst) {
      keyboard_->release("Alt_L");
      keyboard_->release("Control_L");
      keyboard_->release(key);
    } else {
      keyboard_->release(key);
      keyboard_->release("Alt_L");
      keyboard_->release("Control_L");
    }
  }

  static KeyCombination ctrlAlt(const std::string& key) {
    return KeyCombination{KeyCombination::ctrl | KeyCombination::alt, key};
  }

  static DesktopSession* session_;
  TempDir dir_;
  ManualExecutor executor_;
  std::unique_ptr<XTestKeyboard> keyboard_;
  std::unique_ptr<X11KeyGrabber> grabber_;
  std::unique_ptr<UserDefaults> defaults_;
  std::unique_ptr<StoredGlobalShortcuts> shortcuts_;
  std::map<std::string, int> downs_;
  std::map<std::string, int> ups_;
};

DesktopSession* X11KeyGrabberTest::session_ = nullptr;

TEST_F(X11KeyGrabberTest, HeldPressGivesExactlyOneKeyDownAndOneKeyUp) {
  struct Case {
    const char* what;
    const char* lockKey;  // toggled on before the press and off after
    bool modifiersReleasedFirst;
  } cases[] = {
      {"plain, key released first", nullptr, false},
      {"plain, modifiers released first", nullptr, true},
      {"Num Lock on", "Num_Lock", false},
      {"Caps Lock on", "Caps_Lock", true},
  };
  watch("dictation");
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("Space"), ShortcutName("dictation")));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    downs_.clear();
    ups_.clear();
    if (c.lockKey) {
      keyboard_->tap(c.lockKey);
      ASSERT_TRUE(keyboard_->lockModifierOn(c.lockKey));
    }
    pressCtrlAlt("space");
    ASSERT_TRUE(waitForCount(downs_, "dictation", 1));
    // Long enough for the server's auto-repeat to send many repeated presses.
    pump(1500ms);
    EXPECT_EQ(ups_["dictation"], 0);
    releaseCtrlAlt("space", c.modifiersReleasedFirst);
    ASSERT_TRUE(waitForCount(ups_, "dictation", 1));
    pump(200ms);
    EXPECT_EQ(downs_["dictation"], 1);
    EXPECT_EQ(ups_["dictation"], 1);
    if (c.lockKey) keyboard_->tap(c.lockKey);
  }
}

// Each repeat of a held shortcut key would take the focus from the focused
// window again, and type the key there once the modifiers are up. The server
// decides at the press: so a shortcut's key stops repeating once all its
// modifiers are down, and a key grabbed without modifiers, ours alone, never
// repeats. Both repeat again once let go, or no longer grabbed.
TEST_F(X11KeyGrabberTest, AShortcutsKeyDoesNotRepeatWhileItCouldBeItsPress) {
  ASSERT_TRUE(keyboard_->keyRepeats("k"));
  ASSERT_TRUE(keyboard_->keyRepeats("F9"));
  watch("dictation");
  watch("rephrase");
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("K"), ShortcutName("dictation")));
  ASSERT_TRUE(shortcuts_->setShortcut(KeyCombination{0, "F9"}, ShortcutName("rephrase")));
  auto repeats = [&](const std::string& key, bool expected) {
    return executor_.runUntil([&] { return keyboard_->keyRepeats(key) == expected; });
  };
  EXPECT_TRUE(repeats("F9", false));
  EXPECT_TRUE(repeats("k", true));

  keyboard_->press("Control_L");
  EXPECT_TRUE(repeats("k", true));  // one modifier is not the combination
  keyboard_->press("Alt_L");
  EXPECT_TRUE(repeats("k", false));
  keyboard_->press("k");
  pump(1s);  // past the repeat delay
  keyboard_->release("Alt_L");
  keyboard_->release("Control_L");
  EXPECT_FALSE(keyboard_->keyRepeats("k"));  // still held
  keyboard_->release("k");
  EXPECT_TRUE(repeats("k", true));

  shortcuts_->setShortcut(std::nullopt, ShortcutName("rephrase"));
  EXPECT_TRUE(repeats("F9", true));
  keyboard_->press("Control_L");
  keyboard_->press("Alt_L");
  EXPECT_TRUE(repeats("k", false));
  shortcuts_.reset();
  grabber_.reset();  // quitting puts back what it changed
  EXPECT_TRUE(keyboard_->keyRepeats("k"));
  keyboard_->release("Alt_L");
  keyboard_->release("Control_L");
}

TEST_F(X11KeyGrabberTest, CombinationHeldByAnotherClientIsRefusedNotFatal) {
  ASSERT_TRUE(keyboard_->grabWithCtrlAlt("k"));
  watch("dictation");
  auto result = shortcuts_->setShortcut(ctrlAlt("K"), ShortcutName("dictation"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, ShortcutError::Code::combinationInUse);
  EXPECT_EQ(shortcuts_->shortcut(ShortcutName("dictation")), std::nullopt);

  // A combination stored earlier and grabbed when handlers come is reported too.
  ASSERT_TRUE(defaults_->set(std::string(GlobalShortcuts::kDefaultsKeyPrefix) + "stored", ctrlAlt("K").text()));
  watch("stored");
  ASSERT_TRUE(shortcuts_->problem(ShortcutName("stored")));
  EXPECT_EQ(shortcuts_->problem(ShortcutName("stored"))->code, ShortcutError::Code::combinationInUse);

  // The facility keeps working for other combinations.
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("J"), ShortcutName("dictation")));
  pressCtrlAlt("j");
  releaseCtrlAlt("j");
  ASSERT_TRUE(waitForCount(ups_, "dictation", 1));
  EXPECT_EQ(downs_["dictation"], 1);
}

TEST_F(X11KeyGrabberTest, TwoNamesOnOneCombinationBothActUntilOneLetsGo) {
  watch("first");
  watch("second");
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("D"), ShortcutName("first")));
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("D"), ShortcutName("second")));
  EXPECT_EQ(shortcuts_->grabbedCombinations().size(), 1u);

  pressCtrlAlt("d");
  releaseCtrlAlt("d");
  ASSERT_TRUE(waitForCount(ups_, "second", 1));
  ASSERT_TRUE(waitForCount(ups_, "first", 1));
  pump(100ms);
  EXPECT_EQ(downs_, (std::map<std::string, int>{{"first", 1}, {"second", 1}}));

  // Erasing one name must not release the grab the other still needs.
  shortcuts_->reset({ShortcutName("first")});
  pressCtrlAlt("d");
  releaseCtrlAlt("d");
  ASSERT_TRUE(waitForCount(ups_, "second", 2));
  pump(100ms);
  EXPECT_EQ(downs_["first"], 1);
  EXPECT_EQ(downs_["second"], 2);
}

TEST_F(X11KeyGrabberTest, KeysTypedDuringTheHoldReachTheFocusedWindow) {
  keyboard_->createFocusedWindow();
  watch("dictation");
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("Space"), ShortcutName("dictation")));
  pressCtrlAlt("space");
  ASSERT_TRUE(waitForCount(downs_, "dictation", 1));
  pump(100ms);
  keyboard_->tap("a");
  EXPECT_TRUE(testing::waitFor([&] { return keyboard_->keyPressesInWindow("a") == 1; }))
      << "a keystroke typed while the shortcut is held went to the grabbing client";
  releaseCtrlAlt("space");
  ASSERT_TRUE(waitForCount(ups_, "dictation", 1));
  EXPECT_EQ(downs_["dictation"], 1);
}

TEST_F(X11KeyGrabberTest, TheShortcutsOwnKeyTypedDuringTheHoldDoesNotEndIt) {
  watch("dictation");
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("Space"), ShortcutName("dictation")));
  // The user holds the shortcut on the keyboard...
  ASSERT_TRUE(keyboard_->pressOnKeyboardDevice("Control_L"));
  ASSERT_TRUE(keyboard_->pressOnKeyboardDevice("Alt_L"));
  ASSERT_TRUE(keyboard_->pressOnKeyboardDevice("space"));
  ASSERT_TRUE(waitForCount(downs_, "dictation", 1));
  // ...while live typing sends a space through XTest, having first waited a
  // moment and then released the held modifiers in the server, as the typing
  // backend does.
  pump(200ms);
  keyboard_->release("Alt_L");
  keyboard_->release("Control_L");
  keyboard_->tap("space");
  pump(300ms);
  EXPECT_EQ(ups_["dictation"], 0);
  EXPECT_EQ(downs_["dictation"], 1);
  ASSERT_TRUE(keyboard_->releaseOnKeyboardDevice("space"));
  ASSERT_TRUE(keyboard_->releaseOnKeyboardDevice("Alt_L"));
  ASSERT_TRUE(keyboard_->releaseOnKeyboardDevice("Control_L"));
  ASSERT_TRUE(waitForCount(ups_, "dictation", 1));
  pump(100ms);
  EXPECT_EQ(downs_["dictation"], 1);
  EXPECT_EQ(ups_["dictation"], 1);
}

TEST_F(X11KeyGrabberTest, GrabsAgainAfterAKeyboardMappingChange) {
  watch("dictation");
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("F5"), ShortcutName("dictation")));
  int moved = keyboard_->moveKeysymToSpareKeycode("F5");
  ASSERT_NE(moved, 0);
  // The new key code is grabbed once the display thread has seen the change,
  // which a busy machine may take a while to get to.
  bool fired = false;
  const auto deadline = std::chrono::steady_clock::now() + testing::kMustHappenWithin;
  while (!fired && std::chrono::steady_clock::now() < deadline) {
    pump(100ms);
    keyboard_->press("Control_L");
    keyboard_->press("Alt_L");
    keyboard_->pressKeycode(moved);
    keyboard_->releaseKeycode(moved);
    keyboard_->release("Alt_L");
    keyboard_->release("Control_L");
    fired = executor_.runUntil([&] { return ups_["dictation"] >= 1; }, 300ms);
  }
  EXPECT_TRUE(fired);
  EXPECT_EQ(downs_["dictation"], ups_["dictation"]);
  keyboard_->restoreMapping();
}

}  // namespace
}  // namespace quendrix
