// A storm of toggle-mode taps through the real composition root in this
// process (the hotkey mode lives in memory and is set here, as the popover
// would), while the GTK 3 field keeps the focus throughout. A toggle-mode
// dictation ends at a press, the moment its grab holds the keyboard: none
// may be refused for a focus change that never happened.

#include <iostream>
#include <random>

#include "DisplayWatch.h"
#include "InProcessApplication.h"
#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {
namespace {

using namespace testing;

TEST_F(InProcess, AToggleStormTypesEveryDictationIntoTheFieldThatKeptTheFocus) {
  std::mutex linesMutex;
  std::vector<std::string> lines;
  setSystemLogObserverForTesting([&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
  });
  auto count = [&](std::string_view text) {
    std::lock_guard lock(linesMutex);
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& line) { return line.find(text) != std::string::npos; });
  };
  auto dictations = [&] { return count("[Quendrix] finishRecording: captured "); };
  auto typed = [&] { return count("[Quendrix] finishRecording: injection succeeded"); };
  auto refused = [&] { return count("[Quendrix] finishRecording: not typed, keyboard focus"); };
  auto ended = [&] {
    return typed() + refused() + count("[Quendrix] finishRecording: injection threw") +
           count("[Quendrix] finishRecording: empty sample buffer") +
           count("[Quendrix] finishRecording: VAD trimmed to 0 samples") +
           count("[Quendrix] finishRecording: transcription threw");
  };

  storeSettings(StreamingMode::off);
  startInProcess();
  state().setHotkeySettings({HotkeyMode::toggle});
  DisplayWatch watch(desktop_.display());
  ASSERT_TRUE(watch.ok());
  watch.watchFocus(fieldWindow_);
  readFieldWithoutPause();
  speakWithoutPause();

  std::minstd_rand random(28);
  auto between = [&](int low, int high) {
    return std::chrono::milliseconds(std::uniform_int_distribution<int>(low, high)(random));
  };
  for (int i = 0; i < 40; ++i) {
    keyboard_->tap(kHotkey);
    pumpFor(between(150, 600));
    keyboard_->tap(kHotkey);
    pumpFor(between(0, 150));
  }
  stopSpeaking();
  ASSERT_TRUE(pumpUntil([&] {
    return state().dictationState() != DictationState::recording() &&
           state().dictationState() != DictationState::transcribing() && ended() == dictations();
  }));
  std::cout << "toggle storm: " << dictations() << " dictations, " << typed() << " typed, " << refused()
            << " refused for a focus change, " << watch.focusMoves() << " real focus changes (" << watch.focusOuts()
            << " FocusOut events)\n";
  ASSERT_EQ(watch.focusMoves(), 0);  // the field kept the focus throughout
  EXPECT_EQ(refused(), 0);
  EXPECT_GT(typed(), 0);
  const std::string sentence = replaceWord(shared().toolTranscript, "dictation", "Quendrix");
  std::string all;
  for (long i = 0; i < typed(); ++i) all += sentence;
  EXPECT_TRUE(pumpUntil([&] { return fieldText() == all; })) << "field showed: " << fieldText();
  setSystemLogObserverForTesting({});
}

}  // namespace
}  // namespace quendrix
