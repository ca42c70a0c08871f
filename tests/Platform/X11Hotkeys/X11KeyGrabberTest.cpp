// The shortcut facility against a real X server: a private Xvfb per test
// suite, keys typed through XTest by a second client.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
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
namespace fs = std::filesystem;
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

// Keys that all go down within a millisecond beat the switch of the key's
// repeat: that repeat is ended, while the keyboard's repeat rate, the user's
// for every key, is left as it is; no repeat reaches the focused window once
// the modifiers are up.
TEST_F(X11KeyGrabberTest, ARepeatThatBeatTheSwitchIsEndedWithoutSlowingTheKeyboard) {
  const unsigned interval = keyboard_->repeatInterval();
  keyboard_->createFocusedWindow();
  watch("dictation");
  ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("K"), ShortcutName("dictation")));
  keyboard_->pressTogether({"Control_L", "Alt_L", "k"});
  ASSERT_TRUE(waitForCount(downs_, "dictation", 1));
  pump(1s);  // past the repeat delay: the repeat has begun
  EXPECT_EQ(keyboard_->repeatInterval(), interval) << "the whole keyboard repeats slower during the hold";
  keyboard_->release("Alt_L");
  keyboard_->release("Control_L");
  pump(500ms);
  EXPECT_EQ(keyboard_->keyPressesInWindow("k"), 0);
  keyboard_->release("k");
  ASSERT_TRUE(waitForCount(ups_, "dictation", 1));
  EXPECT_EQ(keyboard_->repeatInterval(), interval);
}

// What the grabber changed is recorded in the user's private runtime folder,
// and only a record it wrote itself is ever put back: nothing planted there
// is written through, blocks the start, or switches a key's repeat.
class KeyRepeatRecordTest : public X11KeyGrabberTest {
 protected:
  static constexpr uid_t kOtherUser = 65534;  // nobody

  void SetUp() override {
    saveEnvironment("XDG_RUNTIME_DIR");
    saveEnvironment("TMPDIR");
    fs::create_directory(runtime_);
    fs::create_directory(dir_ / "tmp");
    ::setenv("XDG_RUNTIME_DIR", runtime_.c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    X11KeyGrabberTest::SetUp();
  }
  void TearDown() override {
    X11KeyGrabberTest::TearDown();
    for (const auto& [name, value] : savedEnvironment_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

  void saveEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    savedEnvironment_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }

  // Where the record is kept while the runtime folder is the user's own.
  fs::path record() const { return runtime_ / "Quendrix" / ("key-repeat-" + session_->display()); }

  // Ends the grabber; a clean end removes the record.
  void close() {
    shortcuts_.reset();
    grabber_.reset();
  }
  void open() {
    auto grabber = X11KeyGrabber::open(executor_, session_->display());
    ASSERT_TRUE(grabber) << grabber.error().debugDescription();
    grabber_ = std::move(*grabber);
    shortcuts_ = std::make_unique<StoredGlobalShortcuts>(*defaults_, *grabber_);
  }

  // One hold of Ctrl+Alt+K, during which K's repeat is switched off and
  // recorded, and put back after.
  void holdTheShortcut() {
    watch("dictation");
    ASSERT_TRUE(shortcuts_->setShortcut(ctrlAlt("K"), ShortcutName("dictation")));
    keyboard_->press("Control_L");
    keyboard_->press("Alt_L");
    ASSERT_TRUE(executor_.runUntil([&] { return !keyboard_->keyRepeats("k"); }));
    keyboard_->press("k");
    keyboard_->release("k");
    keyboard_->release("Alt_L");
    keyboard_->release("Control_L");
    ASSERT_TRUE(executor_.runUntil([&] { return keyboard_->keyRepeats("k"); }));
    (void)shortcuts_->setShortcut(std::nullopt, ShortcutName("dictation"));
  }

  static std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path runtime_ = dir_ / "runtime";
  std::map<std::string, std::optional<std::string>> savedEnvironment_;
};

TEST_F(KeyRepeatRecordTest, ARecordIsNeverWrittenThroughAPlantedLink) {
  const fs::path victim = dir_.write("home/notes.txt", "precious");
  struct Case {
    const char* name;
    bool openToAll;  // the runtime folder, with the links planted by another user
    bool plantedWhileRunning;
  };
  for (const Case& c : {Case{"private runtime folder, links planted before the start", false, false},
                        Case{"private runtime folder, links planted while running", false, true},
                        Case{"runtime folder open to all, another user's folder and links", true, false}}) {
    SCOPED_TRACE(c.name);
    fs::remove_all(runtime_);
    fs::create_directory(runtime_);
    fs::permissions(runtime_, c.openToAll ? fs::perms::all : fs::perms::owner_all);
    auto plant = [&] {
      fs::create_directories(record().parent_path());
      for (const char* suffix : {"", ".new"}) {
        fs::remove(fs::path(record()).concat(suffix));
        fs::create_symlink(victim, fs::path(record()).concat(suffix));
        if (c.openToAll) {
          ASSERT_EQ(::lchown(fs::path(record()).concat(suffix).c_str(), kOtherUser, kOtherUser), 0);
        }
      }
      if (c.openToAll) {
        fs::permissions(record().parent_path(), fs::perms::all);
        ASSERT_EQ(::chown(record().parent_path().c_str(), kOtherUser, kOtherUser), 0);
      }
    };
    close();
    if (!c.plantedWhileRunning) plant();
    open();
    if (c.plantedWhileRunning) plant();
    holdTheShortcut();
    EXPECT_EQ(readFile(victim), "precious");
  }
}

TEST_F(KeyRepeatRecordTest, OnlyARecordOfItsOwnIsPutBackAndNothingHoldsUpTheStart) {
  keyboard_->setKeyRepeats("a", false);  // the user's own setting
  const std::string line = "key " + std::to_string(keyboard_->keycode("a")) + "\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> plant;
  };
  const Case cases[] = {
      {"a named pipe", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
      {"10 MB of lines",
       [&](const fs::path& at) {
         std::ofstream out(at);
         for (int i = 0; i < 10 * 1024 * 1024 / 8; ++i) out << line;
       }},
      {"a file of another user",
       [&](const fs::path& at) {
         std::ofstream(at) << line;
         ASSERT_EQ(::chown(at.c_str(), kOtherUser, kOtherUser), 0);
       }},
      {"a link to a file", [&](const fs::path& at) { fs::create_symlink(dir_.write("elsewhere", line), at); }},
      {"a file that is not a record of ours", [&](const fs::path& at) { std::ofstream(at) << line; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    fs::remove_all(record().parent_path());
    fs::create_directories(record().parent_path());
    c.plant(record());
    auto opening = std::async(std::launch::async, [&] { return X11KeyGrabber::open(executor_, session_->display()); });
    const bool opened = opening.wait_for(testing::kMustHappenWithin) == std::future_status::ready;
    if (!opened) {
      // Let the blocked open go on: a writer that closes at once.
      ::close(::open(record().c_str(), O_WRONLY | O_NONBLOCK));
    }
    auto grabber = opening.get();
    ASSERT_TRUE(grabber) << grabber.error().debugDescription();
    grabber_ = std::move(*grabber);
    shortcuts_ = std::make_unique<StoredGlobalShortcuts>(*defaults_, *grabber_);
    EXPECT_TRUE(opened) << "the start waited for what was planted";
    EXPECT_FALSE(keyboard_->keyRepeats("a")) << "a key the user set not to repeat repeats again";
  }
  keyboard_->setKeyRepeats("a", true);
}

}  // namespace
}  // namespace quendrix
