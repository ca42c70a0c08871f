// Where the typing backend cannot read the field back (a terminal, AbiWord's
// document), the BackSpaces of an erase are counted from what it typed into
// the window. Keys the user presses there afterwards move what those
// BackSpaces reach: then the erase must refuse and press nothing. Keys that
// do not reach the window must not stop it: a global hotkey (its grab takes
// the press), typing into another window.
//
// The user's keys come from a second XTest client (xdotool), as they come on
// a desktop from any tool the user runs, and from the display's own keyboard
// device, as a physical keyboard sends them. The backend knows its own
// presses by the keys it sent, in order, not by the device: a tool the user
// runs sends from the same XTest device as the backend.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "ManualExecutor.h"
#include "RealApplicationFixture.h"
#include "RealApplications.h"
#include "XTestKeyboard.h"
#include "Platform/X11Hotkeys/X11KeyGrabber.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix {
namespace {

using testing::Desktop;
using testing::ManualExecutor;
using testing::RealApplication;
using testing::runCommand;
using testing::waitFor;

class UsersOwnKeys : public RealApplication {
 protected:
  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_EQ(runCommand(args, nullptr, Desktop::session->environment()), 0);
  }

  // Runs `withHotkey` while our real key grabber holds Ctrl+Alt+Space, once
  // it has taken the hotkey's press. With `held`, the hotkey stays down
  // while `withHotkey` runs.
  void whileHotkeyGrabbed(bool held, const std::function<void()>& withHotkey) {
    ManualExecutor executor;
    auto grabber = X11KeyGrabber::open(executor);
    ASSERT_TRUE(grabber) << grabber.error().debugDescription();
    bool pressed = false;
    (*grabber)->setKeyHandler([&](const KeyCombination&, bool down) { pressed = pressed || down; });
    ASSERT_TRUE((*grabber)->grab(KeyCombination{KeyCombination::ctrl | KeyCombination::alt, "Space"}));
    // The user's keyboard: released by key code, since our typing during
    // the hold maps the space onto a spare keycode too.
    testing::XTestKeyboard user(std::getenv("DISPLAY"));
    ASSERT_TRUE(user.ok());
    const int keys[] = {user.keycode("Control_L"), user.keycode("Alt_L"), user.keycode("space")};
    for (const int key : keys) user.pressKeycode(key);
    auto release = [&] {
      for (const int key : keys) user.releaseKeycode(key);
    };
    if (!held) release();
    ASSERT_TRUE(executor.runUntil([&] { return pressed; })) << "the grabber did not take the hotkey";
    withHotkey();
    if (held) release();
  }
};

TEST_P(UsersOwnKeys, BetweenOurKeysAndTheirEraseStopTheErase) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  std::string ourWindow;
  ASSERT_EQ(runCommand({"xdotool", "getwindowfocus"}, &ourWindow, Desktop::session->environment()), 0);
  ourWindow = ourWindow.substr(0, ourWindow.find('\n'));
  auto typeOurs = [&] { ASSERT_TRUE(injector.inject("Hello world")); };

  struct Between {
    const char* name;
    // Types our text (typeOurs) and does what comes between it and the erase.
    std::function<void()> act;
    std::string typedThere;  // what the user's keys put into the field
  };
  const Between cases[] = {
      {"the user types into the window",
       [&] {
         typeOurs();
         xdotool({"type", "--delay", "20", " ok"});
       },
       " ok"},
      {"the user types on the keyboard device",
       [&] {
         typeOurs();
         testing::XTestKeyboard user(std::getenv("DISPLAY"));
         for (const char* key : {"o", "k"}) {
           ASSERT_TRUE(user.pressOnKeyboardDevice(key)) << "the display has no keyboard device";
           ASSERT_TRUE(user.releaseOnKeyboardDevice(key));
         }
       },
       "ok"},
      {"a global hotkey, which its grab takes",
       [&] {
         typeOurs();
         whileHotkeyGrabbed(false, [] {});
       },
       ""},
      // Our text goes in while the user holds the hotkey: the modifiers are
      // let go for the run, and the hotkey's repeat is ended by a key of ours.
      {"our keys typed while the hotkey is held",
       [&] {
         whileHotkeyGrabbed(true, [&] { typeOurs(); });
       },
       ""},
      {"the user types into another window",
       [&] {
         typeOurs();
         std::string failure;
         auto other = testing::startApplication("gtk3", *Desktop::session, &failure);
         ASSERT_TRUE(other) << failure;
         xdotool({"type", "--delay", "20", "elsewhere"});
         waitFor([&] { return other->fieldText() == "elsewhere"; });
         ASSERT_EQ(other->fieldText(), "elsewhere");
         xdotool({"windowfocus", "--sync", ourWindow});
       },
       ""},
  };
  std::string expected;
  for (const Between& between : cases) {
    SCOPED_TRACE(between.name);
    between.act();
    if (HasFatalFailure()) return;
    const bool retyped = static_cast<bool>(injector.eraseAndInject("Hello world", "Bye"));
    std::string line = "Bye";
    if (between.typedThere.empty()) {
      EXPECT_TRUE(retyped) << "keys that did not reach the window stopped the erase";
    } else {
      EXPECT_FALSE(retyped) << "the erase reported success over the user's keys";
      line = "Hello world" + between.typedThere;
    }
    ASSERT_TRUE(app_->lineBased() ? app_->finishLine(injector) : static_cast<bool>(injector.inject("\n")));
    expected += line + "\n";
    const std::string shown = app_->lineBased() ? expected.substr(0, expected.size() - 1) : expected;
    expectField(shown);
    if (HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Applications, UsersOwnKeys, ::testing::Values("xterm", "xterm_bash", "xfce4_terminal", "konsole", "abiword"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace quendrix
