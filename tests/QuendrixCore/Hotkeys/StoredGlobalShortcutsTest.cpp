#include <gtest/gtest.h>

#include "QuendrixCore/Hotkeys/InMemoryKeyGrabber.h"
#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"
#include "QuendrixCore/Hotkeys/UnavailableKeyGrabber.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"

namespace quendrix {
namespace {

const KeyCombination kCtrlAltSpace{KeyCombination::ctrl | KeyCombination::alt, "Space"};
const KeyCombination kCtrlAltR{KeyCombination::ctrl | KeyCombination::alt, "R"};

class StoredGlobalShortcutsTest : public ::testing::Test {
 protected:
  void watch(const std::string& name) {
    shortcuts_.addKeyDownHandler(ShortcutName(name), [this, name] { log_.push_back("down " + name); });
    shortcuts_.addKeyUpHandler(ShortcutName(name), [this, name] { log_.push_back("up " + name); });
  }
  std::vector<std::string> take() { return std::exchange(log_, {}); }

  testing::TempDir dir_;
  UserDefaults defaults_{dir_ / "user-defaults.json"};
  InMemoryKeyGrabber grabber_;
  StoredGlobalShortcuts shortcuts_{defaults_, grabber_};
  std::vector<std::string> log_;
};

TEST_F(StoredGlobalShortcutsTest, StoresTheCombinationAsTextUnderThePrefixedName) {
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltSpace, ShortcutName("quendrix.pushToTalk")));
  EXPECT_EQ(defaults_.stringValue("globalShortcut.quendrix.pushToTalk"), "Ctrl+Alt+Space");
  UserDefaults reread(dir_ / "user-defaults.json");
  EXPECT_EQ(reread.stringValue("globalShortcut.quendrix.pushToTalk"), "Ctrl+Alt+Space");
  // Nothing listens under that name, so nothing is grabbed.
  EXPECT_TRUE(grabber_.grabbed().empty());

  ASSERT_TRUE(shortcuts_.setShortcut(std::nullopt, ShortcutName("quendrix.pushToTalk")));
  EXPECT_FALSE(defaults_.stringValue("globalShortcut.quendrix.pushToTalk"));

  // Clearing erases whatever is stored, also a value that is no combination.
  for (UserDefaults::Value stored : {UserDefaults::Value(std::string("Ctrl++")), UserDefaults::Value(true)}) {
    ASSERT_TRUE(defaults_.set("globalShortcut.quendrix.pushToTalk", stored));
    ASSERT_FALSE(shortcuts_.shortcut(ShortcutName("quendrix.pushToTalk")));
    ASSERT_TRUE(shortcuts_.setShortcut(std::nullopt, ShortcutName("quendrix.pushToTalk")));
    EXPECT_EQ(defaults_.dictionaryRepresentation().count("globalShortcut.quendrix.pushToTalk"), 0u);
  }
}

TEST_F(StoredGlobalShortcutsTest, HandlersAddedFirstActOnceACombinationIsStored) {
  watch("a");
  grabber_.press(kCtrlAltSpace);
  EXPECT_TRUE(take().empty());
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltSpace, ShortcutName("a")));
  grabber_.press(kCtrlAltSpace);
  grabber_.press(kCtrlAltSpace);  // a stray second press before the release
  grabber_.release(kCtrlAltSpace);
  grabber_.release(kCtrlAltSpace);  // a release without a press
  EXPECT_EQ(take(), (std::vector<std::string>{"down a", "up a"}));
}

TEST_F(StoredGlobalShortcutsTest, GrabsEachDistinctCombinationOnceAndOnlyWhileNeeded) {
  watch("a");
  watch("b");
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltSpace, ShortcutName("a")));
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltSpace, ShortcutName("b")));
  EXPECT_EQ(grabber_.grabCalls(), 1);
  grabber_.press(kCtrlAltSpace);
  grabber_.release(kCtrlAltSpace);
  EXPECT_EQ(take(), (std::vector<std::string>{"down a", "down b", "up a", "up b"}));

  shortcuts_.reset({ShortcutName("a")});
  EXPECT_EQ(grabber_.grabbed().count(kCtrlAltSpace), 1u);
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltR, ShortcutName("b")));
  EXPECT_EQ(grabber_.grabbed(), std::set<KeyCombination>{kCtrlAltR});
}

TEST_F(StoredGlobalShortcutsTest, ARefusedCombinationIsNotStored) {
  watch("a");
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltR, ShortcutName("a")));
  grabber_.holdElsewhere(kCtrlAltSpace);
  auto result = shortcuts_.setShortcut(kCtrlAltSpace, ShortcutName("a"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ShortcutError{ShortcutError::Code::combinationInUse, "Ctrl+Alt+Space"}));
  EXPECT_EQ(shortcuts_.shortcut(ShortcutName("a")), kCtrlAltR);
  EXPECT_EQ(grabber_.grabbed(), std::set<KeyCombination>{kCtrlAltR});
}

TEST_F(StoredGlobalShortcutsTest, ReleaseReachesTheNamesThatSawThePress) {
  watch("a");
  watch("b");
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltSpace, ShortcutName("a")));
  grabber_.press(kCtrlAltSpace);
  // Moved while held: "a" still gets its key-up, "b" gets none.
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltR, ShortcutName("a")));
  ASSERT_TRUE(shortcuts_.setShortcut(kCtrlAltSpace, ShortcutName("b")));
  grabber_.release(kCtrlAltSpace);
  EXPECT_EQ(take(), (std::vector<std::string>{"down a", "up a"}));
}

TEST(StoredGlobalShortcutsWithoutADisplay, StoresButReportsWhyNothingActs) {
  testing::TempDir dir;
  UserDefaults defaults(dir / "user-defaults.json");
  UnavailableKeyGrabber grabber(ShortcutError{ShortcutError::Code::facilityUnavailable, "no display"});
  StoredGlobalShortcuts shortcuts(defaults, grabber);
  // The legacy names have no handlers: recording under them still works.
  ASSERT_TRUE(shortcuts.setShortcut(kCtrlAltSpace, ShortcutName("quendrix.pushToTalk")));
  ASSERT_TRUE(defaults.set("globalShortcut.profile", kCtrlAltR.text()));
  shortcuts.addKeyDownHandler(ShortcutName("profile"), [] {});
  ASSERT_TRUE(shortcuts.problem(ShortcutName("profile")));
  EXPECT_EQ(shortcuts.problem(ShortcutName("profile"))->code, ShortcutError::Code::facilityUnavailable);
  auto refused = shortcuts.setShortcut(kCtrlAltSpace, ShortcutName("profile"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(shortcuts.shortcut(ShortcutName("profile")), kCtrlAltR);
}

}  // namespace
}  // namespace quendrix
