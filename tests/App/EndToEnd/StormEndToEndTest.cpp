// Storms of presses, releases and command-line triggers against the real
// `quendrix` binary while the GTK 3 field keeps the focus throughout: every
// dictation that heard speech is typed into the field, and none is refused
// for a focus change that never happened. A grabbed key's press takes the
// keyboard focus away from the field for a moment (the grab's FocusOut), and
// in a storm that moment falls on releases and typing; with live typing, on
// partials too.

#include <fstream>
#include <iostream>
#include <random>

#include "DisplayWatch.h"
#include "EndToEndDesktop.h"

namespace quendrix {
namespace {

using namespace testing;

class StormEndToEnd : public DictationEndToEnd {
 protected:
  // The application, whose first dictation (typed as `sentence`) has loaded
  // the model; the field is read from then on.
  void startWithTheModelLoaded(const std::string& sentence, StreamingMode mode = StreamingMode::off) {
    storeSettings(mode);
    startApplication();
    dictate();
    ASSERT_TRUE(fieldShows(sentence)) << log();
    ASSERT_TRUE(waitFor([&] { return typed() == 1; })) << log();
    {
      std::lock_guard lock(fieldMutex_);
      fieldText_ = sentence;
    }
    readFieldWithoutPause();
  }

  // Runs `quendrix ARGUMENT` to its end, as a desktop's key binding would.
  void trigger(const std::string& argument) {
    ProcessOptions options;
    options.environment = environment_;
    ChildProcess command({QUENDRIX_BINARY, argument}, options);
    EXPECT_EQ(command.wait(120s), std::optional<int>(0)) << argument;
  }

  static std::size_t occurrences(const std::string& all, const std::string& text) {
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }
  std::size_t count(const std::string& text) const { return occurrences(log(), text); }
  std::size_t dictations() const { return count("[Quendrix] finishRecording: captured "); }
  std::size_t typed() const { return count("[Quendrix] finishRecording: injection succeeded"); }
  std::size_t refusedForFocus() const { return count("[Quendrix] finishRecording: not typed, keyboard focus"); }
  std::size_t ended() const {
    return typed() + refusedForFocus() + count("[Quendrix] finishRecording: injection threw") +
           count("[Quendrix] finishRecording: empty sample buffer") +
           count("[Quendrix] finishRecording: VAD trimmed to 0 samples") +
           count("[Quendrix] finishRecording: transcription threw");
  }

  // The dictation traces (dictation diagnostics on).
  std::size_t countInDebugLog(const std::string& text) const {
    std::ifstream in(home_ / "data" / "Quendrix" / "quendrix-debug.log");
    return occurrences(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }

  // One dictation of a keyboard-grab case; what it counts starts here.
  void beginGrabCase(DisplayWatch& watch) {
    waited_ = waitsForFocus();
    typedBefore_ = typed();
    refusedBefore_ = refusedForFocus();
    watch.watchFocus(fieldWindow_);
  }
  std::size_t waitsForFocus() const { return count("[Quendrix] finishRecording: waiting for the keyboard focus"); }
  // Until the finish either waits for the focus to show again, or has ended.
  void waitForTheFinishToWaitOrEnd() {
    EXPECT_TRUE(waitFor([&] {
      return waitsForFocus() > waited_ || refusedForFocus() > refusedBefore_ || typed() > typedBefore_;
    })) << log();
  }
  // The case's dictation ended typed, never refused for a focus change, and
  // the field kept the focus throughout.
  void expectTypedOnce(DisplayWatch& watch, const std::string& name) {
    ASSERT_TRUE(waitFor([&] { return ended() == dictations(); })) << log();
    ASSERT_EQ(watch.focusMoves(), 0);
    std::cout << name << ": the finish waited for the focus " << waitsForFocus() - waited_ << " time(s)\n";
    EXPECT_EQ(refusedForFocus(), refusedBefore_) << log();
    EXPECT_EQ(typed(), typedBefore_ + 1) << log();
  }

  std::size_t waited_ = 0;
  std::size_t typedBefore_ = 0;
  std::size_t refusedBefore_ = 0;
};

TEST_F(StormEndToEnd, NoDictationIsRefusedForAFocusChangeThatNeverHappened) {
  DisplayWatch watch(desktop_.display());
  ASSERT_TRUE(watch.ok());
  const std::string sentence = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  startWithTheModelLoaded(sentence);
  if (HasFatalFailure()) return;

  std::minstd_rand random(28);
  auto between = [&](int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
  };
  struct Storm {
    const char* name;
    std::function<void()> one;  // one dictation's worth of presses
    int times;
  };
  const Storm storms[] = {
      {"held presses, short and long, close together",
       [&] {
         keyboard_->press(kHotkey);
         std::this_thread::sleep_for(between(60, 500));
         keyboard_->release(kHotkey);
         std::this_thread::sleep_for(between(0, 120));
       },
       40},
      {"command-line toggles mixed with held presses",
       [&] {
         trigger("--toggle");
         std::this_thread::sleep_for(between(100, 400));
         keyboard_->press(kHotkey);  // a press while it records does nothing; its release finishes it
         std::this_thread::sleep_for(between(20, 200));
         keyboard_->release(kHotkey);
         std::this_thread::sleep_for(between(0, 80));
         keyboard_->tap(kHotkey);
         std::this_thread::sleep_for(between(60, 300));
         trigger("--toggle");
       },
       20},
      {"command-line presses and releases mixed with held presses",
       [&] {
         trigger("--press");
         std::this_thread::sleep_for(between(80, 400));
         trigger("--release");
         keyboard_->press(kHotkey);
         std::this_thread::sleep_for(between(80, 400));
         keyboard_->release(kHotkey);
       },
       25},
  };
  for (const Storm& storm : storms) {
    SCOPED_TRACE(storm.name);
    const std::size_t dictationsBefore = dictations();
    const std::size_t typedBefore = typed();
    const std::size_t refusedBefore = refusedForFocus();
    watch.watchFocus(fieldWindow_);
    speakWithoutPause();
    for (int i = 0; i < storm.times; ++i) storm.one();
    stopSpeaking();
    ASSERT_TRUE(waitFor([&] { return ended() == dictations(); })) << log();

    const std::size_t stormDictations = dictations() - dictationsBefore;
    const std::size_t stormTyped = typed() - typedBefore;
    const std::size_t stormRefused = refusedForFocus() - refusedBefore;
    std::cout << "storm \"" << storm.name << "\": " << stormDictations << " dictations, " << stormTyped
              << " typed, " << stormRefused << " refused for a focus change, " << watch.focusMoves()
              << " real focus changes (" << watch.focusOuts() << " FocusOut events)\n";
    ASSERT_EQ(watch.focusMoves(), 0);  // the field kept the focus throughout
    EXPECT_EQ(stormRefused, 0u) << log();
    EXPECT_GT(stormTyped, 0u);
  }
  // Every typed dictation is in the field once, whole.
  std::string all;
  for (std::size_t i = 0; i < typed(); ++i) all += sentence;
  EXPECT_TRUE(waitFor([&] { return fieldText() == all; })) << "field showed: " << fieldText();
}

// What changes the focus identity while the focus stays: a keyboard grab
// takes the focus from the field for its own time (the field's FocusOut, and
// its accessible element stops being focused) without moving it. A desktop
// holds the keyboard while it runs a key binding's command, and every
// grabbed hotkey press does for a moment; in a storm such a moment falls on
// a release, or on the typing of an earlier dictation.
TEST_F(StormEndToEnd, AKeyboardGrabAtTheReleaseOrAtTheTypingMovesNoFocus) {
  DisplayWatch watch(desktop_.display());
  ASSERT_TRUE(watch.ok());
  const std::string sentence = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  startWithTheModelLoaded(sentence);
  if (HasFatalFailure()) return;
  struct Case {
    const char* name;
    std::function<void()> release;
  };
  const Case cases[] = {
      {"held while the release is taken",
       [&] {
         ASSERT_TRUE(watch.grabKeyboard());
         trigger("--release");  // answered once the release was taken
         watch.ungrabKeyboard();
       }},
      {"held while the text is about to be typed",
       [&] {
         trigger("--release");
         ASSERT_TRUE(watch.grabKeyboard());
         waitForTheFinishToWaitOrEnd();
         watch.ungrabKeyboard();
       }},
  };
  std::string all = sentence;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beginGrabCase(watch);
    trigger("--press");
    ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
    c.release();
    expectTypedOnce(watch, c.name);
    if (HasFatalFailure()) return;
    all += sentence;
    EXPECT_TRUE(waitFor([&] { return fieldText() == all; })) << "field showed: " << fieldText();
  }
}

// Live typing through a keyboard grab: while it holds, the field's element is
// hidden and only its window is known; live typing goes on once it shows
// again, and the final text corrects the partial in the field, exactly.
TEST_F(StormEndToEnd, LiveTypingGoesOnThroughAKeyboardGrab) {
  DisplayWatch watch(desktop_.display());
  ASSERT_TRUE(watch.ok());
  {
    UserDefaults defaults(home_ / "config" / "Quendrix" / "user-defaults.json");
    ASSERT_TRUE(defaults.set("quendrix.dictationDiagnosticsEnabled", true));
  }
  const std::string sentence = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  // What the engine says while the key is held, up to a word boundary,
  // before the dictionary's correction at the finish.
  const std::string partial = shared().toolTranscript.substr(0, shared().toolTranscript.rfind(' ') + 1);
  startWithTheModelLoaded(sentence, StreamingMode::liveReplace);
  if (HasFatalFailure()) return;
  const std::string partialsHandled = "broker.handlePartial raw=";
  struct Case {
    const char* name;
    std::function<void(const std::string& before)> dictate;  // `before`: the field's text before it
  };
  const Case cases[] = {
      {"held while the first partials come",
       [&](const std::string& before) {
         trigger("--press");
         ASSERT_TRUE(watch.grabKeyboard());
         const std::size_t handled = countInDebugLog(partialsHandled);
         ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
         EXPECT_TRUE(waitFor([&] { return countInDebugLog(partialsHandled) >= handled + 2; })) << log();
         watch.ungrabKeyboard();
         // Still recording: the partial goes in once the field shows again.
         EXPECT_TRUE(waitFor([&] { return fieldText() == before + partial; }))
             << "live typing stopped: the field showed \"" << fieldText() << "\" while recording";
         std::cout << "live typing went on after the grab "
                   << countInDebugLog("an element of the window shows now") << " time(s)\n";
         trigger("--release");
       }},
      {"held from before the release into the typing",
       [&](const std::string& before) {
         trigger("--press");
         ASSERT_EQ(audio_.playIntoMicrophone(shared().speech), 0);
         ASSERT_TRUE(waitFor([&] { return fieldText() == before + partial; }))
             << "field showed: " << fieldText();
         ASSERT_TRUE(watch.grabKeyboard());
         trigger("--release");
         waitForTheFinishToWaitOrEnd();
         watch.ungrabKeyboard();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    beginGrabCase(watch);
    const std::string before = fieldText();
    c.dictate(before);
    expectTypedOnce(watch, c.name);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(waitFor([&] { return fieldText() == before + sentence; })) << "field showed: " << fieldText();
  }
}

}  // namespace
}  // namespace quendrix
