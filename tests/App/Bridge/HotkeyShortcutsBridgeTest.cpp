#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "App/Bridge/HotkeyShortcutsBridge.h"
#include "QuendrixCore/Hotkeys/InMemoryKeyGrabber.h"
#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"

namespace quendrix {
namespace {

class RecordingCoordinator final : public HotkeyCoordinating {
 public:
  void hotkeyPressed(HotkeyName) override { calls.push_back("pressed"); }
  void hotkeyReleased(HotkeyName) override { calls.push_back("released"); }
  std::vector<std::string> calls;
};

Profile makeProfile(std::string name) {
  Profile p;
  p.id = Uuid::generate();
  p.name = std::move(name);
  p.hotkey = Profile::hotkeyIdentifier(p.id);
  p.rephraseHotkey = Profile::rephraseHotkeyIdentifier(p.id);
  return p;
}

KeyCombination ctrlAlt(std::string key) { return {KeyCombination::ctrl | KeyCombination::alt, std::move(key)}; }

std::string storedKey(const std::string& name) { return std::string(GlobalShortcuts::kDefaultsKeyPrefix) + name; }

class HotkeyShortcutsBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = std::make_unique<HotkeyShortcutsBridge>(
        coordinator_, [this] { coordinator_.calls.push_back("rephrase"); }, registry_, shortcuts_);
    bridge_->install();
  }

  void store(const std::string& name, const KeyCombination& combination) {
    ASSERT_TRUE(shortcuts_.setShortcut(combination, ShortcutName(name)));
  }
  void tap(const KeyCombination& combination) {
    grabber_.press(combination);
    grabber_.release(combination);
  }
  std::vector<std::string> take() { return std::exchange(coordinator_.calls, {}); }

  testing::TempDir dir_;
  UserDefaults defaults_{dir_ / "user-defaults.json"};
  InMemoryKeyGrabber grabber_;
  StoredGlobalShortcuts shortcuts_{defaults_, grabber_};
  ProfileHotkeyRegistry registry_;
  RecordingCoordinator coordinator_;
  std::unique_ptr<HotkeyShortcutsBridge> bridge_;
};

TEST_F(HotkeyShortcutsBridgeTest, OnlyTheActiveProfilesShortcutsAct) {
  Profile a = makeProfile("A");
  Profile b = makeProfile("B");
  registry_.replaceAll({a, b}, a.id);
  store(a.hotkey, ctrlAlt("Space"));
  store(*a.rephraseHotkey, ctrlAlt("R"));
  store(b.hotkey, ctrlAlt("B"));
  // Recorded under a legacy name: no handler is attached there.
  store(std::string(HotkeyShortcutsBridge::rephraseLast), ctrlAlt("L"));

  struct Step {
    const char* what;
    std::function<void()> action;
    std::vector<std::string> calls;
  } steps[] = {
      {"dictation key of the active profile", [&] { tap(ctrlAlt("Space")); }, {"pressed", "released"}},
      {"rephrase key: key-up does nothing", [&] { tap(ctrlAlt("R")); }, {"rephrase"}},
      {"another profile's key", [&] { tap(ctrlAlt("B")); }, {}},
      {"legacy name", [&] { tap(ctrlAlt("L")); }, {}},
      {"after switching, the other profile's key", [&] { registry_.setActive(b.id); tap(ctrlAlt("B")); },
       {"pressed", "released"}},
      {"after switching, the old profile's key", [&] { tap(ctrlAlt("Space")); tap(ctrlAlt("R")); }, {}},
      {"no active profile", [&] { registry_.setActive(std::nullopt); tap(ctrlAlt("B")); tap(ctrlAlt("Space")); },
       {}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    step.action();
    EXPECT_EQ(take(), step.calls);
  }

  // Handlers outlive the bridge in the facility; they must then do nothing.
  registry_.setActive(a.id);
  bridge_.reset();
  tap(ctrlAlt("Space"));
  EXPECT_TRUE(take().empty());
}

TEST_F(HotkeyShortcutsBridgeTest, DeletingAProfileErasesItsStoredShortcutsUnlessShared) {
  Profile a = makeProfile("A");
  Profile sharing = makeProfile("Sharing");
  sharing.hotkey = a.hotkey;
  sharing.rephraseHotkey = std::nullopt;
  registry_.replaceAll({a, sharing}, a.id);
  store(a.hotkey, ctrlAlt("Space"));
  store(*a.rephraseHotkey, ctrlAlt("R"));

  registry_.unregister(a.id);
  EXPECT_TRUE(defaults_.stringValue(storedKey(a.hotkey)));
  EXPECT_FALSE(defaults_.stringValue(storedKey(*a.rephraseHotkey)));
  registry_.unregister(sharing.id);
  EXPECT_FALSE(defaults_.stringValue(storedKey(a.hotkey)));
}

TEST_F(HotkeyShortcutsBridgeTest, MovesTheLegacyShortcutOnce) {
  const std::string legacy(HotkeyShortcutsBridge::pushToTalk);
  struct Case {
    const char* what;
    std::optional<KeyCombination> legacyStored;
    std::optional<KeyCombination> profileStored;
    std::optional<KeyCombination> profileAfter;
  } cases[] = {
      {"profile without one takes the legacy combination", ctrlAlt("Space"), std::nullopt, ctrlAlt("Space")},
      {"profile keeps its own", ctrlAlt("Space"), ctrlAlt("P"), ctrlAlt("P")},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Profile p = makeProfile("P");
    ASSERT_TRUE(shortcuts_.setShortcut(c.legacyStored, ShortcutName(legacy)));
    ASSERT_TRUE(shortcuts_.setShortcut(c.profileStored, ShortcutName(p.hotkey)));
    bridge_->migrateLegacyShortcutIfNeeded(p);
    EXPECT_EQ(shortcuts_.shortcut(bridge_->dictationName(p)), c.profileAfter);
    EXPECT_FALSE(shortcuts_.shortcut(ShortcutName(legacy)));
  }
}

TEST_F(HotkeyShortcutsBridgeTest, LegacyShortcutStaysUntilTheProfileHoldsIt) {
  const ShortcutName legacy{std::string(HotkeyShortcutsBridge::pushToTalk)};
  Profile p = makeProfile("P");
  registry_.registerProfile(p);  // the profile's names have handlers, so storing grabs first
  ASSERT_TRUE(shortcuts_.setShortcut(ctrlAlt("Space"), legacy));
  grabber_.holdElsewhere(ctrlAlt("Space"));

  bridge_->migrateLegacyShortcutIfNeeded(p);
  EXPECT_FALSE(shortcuts_.shortcut(bridge_->dictationName(p)));
  EXPECT_EQ(shortcuts_.shortcut(legacy), ctrlAlt("Space")) << "the only copy of the user's shortcut was erased";

  // Once the combination is free, the next start moves it.
  InMemoryKeyGrabber freeGrabber;
  StoredGlobalShortcuts freeShortcuts(defaults_, freeGrabber);
  HotkeyShortcutsBridge bridge(coordinator_, nullptr, registry_, freeShortcuts);
  bridge.migrateLegacyShortcutIfNeeded(p);
  EXPECT_EQ(freeShortcuts.shortcut(ShortcutName(p.hotkey)), ctrlAlt("Space"));
  EXPECT_FALSE(freeShortcuts.shortcut(legacy));
}

TEST_F(HotkeyShortcutsBridgeTest, OrphanCleanupErasesOnlyShortcutsOfUnknownProfiles) {
  Profile known = makeProfile("Known");
  Profile gone = makeProfile("Gone");
  const std::string knownUpperCase = "quendrix.profile." + known.id.string() + ".pushToTalk";
  struct Entry {
    std::string name;
    bool kept;
  } entries[] = {
      {known.hotkey, true},
      {*known.rephraseHotkey, true},
      {knownUpperCase, true},
      {gone.hotkey, false},
      {*gone.rephraseHotkey, false},
      {"quendrix.profile." + gone.id.lowercaseString(), true},  // only three pieces
      {"quendrix.profile..." + gone.id.lowercaseString() + "..pushToTalk", false},  // empty pieces dropped
      {std::string(HotkeyShortcutsBridge::pushToTalk), true},
      {std::string(HotkeyShortcutsBridge::rephraseLast), true},
  };
  for (const auto& e : entries) store(e.name, ctrlAlt("Space"));
  ASSERT_TRUE(defaults_.set("quendrix.dictationDiagnosticsEnabled", true));
  // Stored values that are no combination at all are erased just the same.
  const std::string unparsable = "quendrix.profile." + gone.id.string() + ".pushToTalk";
  const std::string boolean = "quendrix.profile." + gone.id.string() + ".rephraseLast";
  ASSERT_TRUE(defaults_.set(storedKey(unparsable), std::string("Ctrl++")));
  ASSERT_TRUE(defaults_.set(storedKey(boolean), true));

  HotkeyShortcutsBridge::cleanupOrphanShortcuts({known.id}, defaults_, shortcuts_);
  for (const auto& e : entries) {
    EXPECT_EQ(defaults_.stringValue(storedKey(e.name)).has_value(), e.kept) << e.name;
  }
  EXPECT_EQ(defaults_.dictionaryRepresentation().count(storedKey(unparsable)), 0u);
  EXPECT_EQ(defaults_.dictionaryRepresentation().count(storedKey(boolean)), 0u);
  EXPECT_TRUE(defaults_.boolValue("quendrix.dictationDiagnosticsEnabled"));
}

}  // namespace
}  // namespace quendrix
