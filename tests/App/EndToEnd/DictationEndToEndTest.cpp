// Whole dictations with the real `quendrix` binary, started and stopped by
// PID, on the private desktop of EndToEndDesktop.h: the hotkey held through
// XTest while the microphone hears speech, and the text in a GTK 3 field.

#include <signal.h>

#include "DisplayWatch.h"
#include "EndToEndDesktop.h"

namespace quendrix {
namespace {

using namespace testing;

TEST_F(DictationEndToEnd, HoldingTheHotkeyTypesTheTranscriptWithTheDictionaryApplied) {
  ASSERT_EQ(shared().toolTranscript, kSentence);
  storeSettings(StreamingMode::off);
  startApplication();
  dictate();
  const std::string expected = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  EXPECT_TRUE(fieldShows(expected)) << "field showed: " << (seen_.empty() ? "" : seen_.back()) << "\n" << log();

  // A second launch hands over to the running one and ends at once.
  ProcessOptions options;
  options.environment = environment_;
  ChildProcess second({QUENDRIX_BINARY}, options);
  EXPECT_EQ(second.wait(testing::kMustHappenWithin), std::optional<int>(0));
  EXPECT_TRUE(app_->running());
}

TEST_F(DictationEndToEnd, LiveModeTypesPartialsBeforeTheFinal) {
  storeSettings(StreamingMode::liveReplace);
  startApplication();
  // The first dictation loads the model; streaming needs it loaded.
  dictate();
  const std::string once = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  ASSERT_TRUE(fieldShows(once)) << log();
  seen_.clear();
  ASSERT_EQ(runCommand({"xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"}, nullptr, environment_), 0);
  ASSERT_TRUE(fieldShows(""));

  dictate();
  EXPECT_TRUE(fieldShows(once)) << "field showed: " << (seen_.empty() ? "" : seen_.back()) << "\n" << log();
  // Partials went in while the key was held: the raw engine text up to a
  // word boundary, before the dictionary's correction at the finish.
  bool partialSeen = false;
  for (const auto& text : seen_) partialSeen |= text.rfind("Hello world. This is a dictation", 0) == 0;
  EXPECT_TRUE(partialSeen);
}

// The hotkey's own key auto-repeats while it is held, and people often let go
// of the modifiers a moment before the key: nothing of the hotkey may reach
// the field, and the held key must not make the field's focus flap.
TEST_F(DictationEndToEnd, LettingGoOfTheModifiersFirstTypesOnlyTheTranscript) {
  storeSettings(StreamingMode::off, "Ctrl+Alt+Space");
  startApplication();
  DisplayWatch watch(desktop_.display());
  ASSERT_TRUE(watch.ok());
  ASSERT_TRUE(keyboard_->keyRepeats("space"));
  const std::string expected = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  struct Case {
    const char* name;
    std::chrono::milliseconds modifiersDownBeforeKey;
    std::chrono::milliseconds modifiersUpBeforeKey;
    // The press itself takes the focus away once, as every grabbed shortcut
    // does. Keys that all go down within a millisecond may beat the switch
    // of the key's repeat; then two repeats at most follow, each taken by
    // the grab. A repeating key would take the focus twenty times a second.
    int focusOuts;
  };
  const Case cases[] = {
      {"Ctrl+Alt down first, up 150 ms before Space", 50ms, 150ms, 1},
      {"all three down together and up together", 0ms, 8ms, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!seen_.empty()) {
      ASSERT_EQ(runCommand({"xdotool", "key", "--clearmodifiers", "ctrl+a", "BackSpace"}, nullptr, environment_), 0);
      ASSERT_TRUE(fieldShows(""));
    }
    seen_.clear();
    watch.watchFocus(fieldWindow_);
    keyboard_->press("Control_L");
    keyboard_->press("Alt_L");
    std::this_thread::sleep_for(c.modifiersDownBeforeKey);
    keyboard_->press("space");
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
    std::this_thread::sleep_for(300ms);
    keyboard_->release("Alt_L");
    keyboard_->release("Control_L");
    std::this_thread::sleep_for(c.modifiersUpBeforeKey);
    keyboard_->release("space");
    EXPECT_LE(watch.focusOuts(), c.focusOuts);
    EXPECT_TRUE(waitFor([&] { return keyboard_->keyRepeats("space"); })) << "the key repeats again after the release";

    ASSERT_TRUE(fieldShowsWhere([&](const std::string& text) { return text.find(expected) != std::string::npos; }))
        << "field showed: " << (seen_.empty() ? "" : seen_.back()) << "\n" << log();
    fieldShowsWhere([](const std::string&) { return false; }, 1s);  // anything typed late
    EXPECT_EQ(seen_.back(), expected);
  }
}

// The session bus dies (and the accessibility bus its launcher started goes
// with it): the key grab, the microphone, the engine and typing as keystrokes
// need neither, so a dictation still reaches the field.
TEST_F(DictationEndToEnd, ADictationAfterTheSessionBusDiedStillReachesTheField) {
  storeSettings(StreamingMode::off);
  startApplication();
  desktop_.stopSessionBus();
  ASSERT_TRUE(waitFor([&] { return log().find("session bus is gone") != std::string::npos || !app_->running(); }))
      << log();
  ASSERT_TRUE(app_->running()) << log();
  dictate();
  const std::string expected = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  EXPECT_TRUE(fieldShows(expected)) << "field showed: " << (seen_.empty() ? "" : seen_.back()) << "\n" << log();
  EXPECT_TRUE(app_->running());
}

// The hotkey's key does not repeat while it is held. However the program
// ends in that time (killed, a crash, quitting), the user's key repeats again
// without waiting for a next start.
TEST_F(DictationEndToEnd, TheHotkeysKeyRepeatsAgainHoweverTheProgramEnds) {
  storeSettings(StreamingMode::off, "Ctrl+Alt+Space");
  auto hold = [&] {
    keyboard_->press("Control_L");
    keyboard_->press("Alt_L");
    keyboard_->press("space");
  };
  auto letGo = [&] {
    keyboard_->release("space");
    keyboard_->release("Alt_L");
    keyboard_->release("Control_L");
  };
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case& c : {Case{"killed (SIGKILL)", SIGKILL}, Case{"a crash (SIGSEGV)", SIGSEGV},
                        Case{"quit (SIGTERM)", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    startApplication();
    hold();
    ASSERT_TRUE(waitFor([&] { return !keyboard_->keyRepeats("space"); })) << "held, the key must not repeat";
    ::kill(app_->pid(), c.signal);
    EXPECT_TRUE(app_->wait(kMustHappenWithin).has_value()) << log();
    letGo();
    EXPECT_TRUE(waitFor([&] { return keyboard_->keyRepeats("space"); })) << "the key repeats again\n" << log();
    app_.reset();
  }
}

}  // namespace
}  // namespace quendrix
