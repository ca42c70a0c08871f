// Where a dictation's text may go when the focus moves after the release,
// through the composition root in this process.

#include "InProcessApplication.h"

namespace quendrix {
namespace {

using namespace testing;

// Between the release and the typing the focus may move to another field, or
// the field's window may close (also once the accessibility bus is gone, when
// only windows tell fields apart): the text then goes nowhere, the failure
// shows and the transcript stays in the popover.
TEST_F(InProcess, TextGoesOnlyIntoTheFieldThatHadFocusAtTheRelease) {
  std::string otherWindow;
  const auto other = openField(otherWindow);
  ASSERT_FALSE(otherWindow.empty());
  storeSettings(StreamingMode::off);
  startInProcess();
  const std::string expected = replaceWord(shared().toolTranscript, "dictation", "Quendrix");

  struct Case {
    const char* name;
    std::function<void()> before;  // with the focus on `field`
    const std::string& field;
    std::function<void()> afterRelease;
  };
  const Case cases[] = {
      {"another field takes the focus", [] {}, fieldWindow_,
       [&] { runCommand({"xdotool", "windowfocus", "--sync", otherWindow}, nullptr, environment_); }},
      {"the field's window closes", [] {}, fieldWindow_, [&] { field_->stop(); }},
      {"without the accessibility bus, the field's window closes", [&] { desktop_.stopAccessibilityBus(); },
       otherWindow, [&] { other->stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state().setLastEmittedText("earlier text");
    ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", c.field}, nullptr, environment_), 0);
    c.before();
    dictateHere();
    // The release reaches the application through its event loop.
    ASSERT_TRUE(pumpUntil([&] { return state().dictationState() != DictationState::recording(); }));
    c.afterRelease();
    ASSERT_TRUE(pumpUntil([&] {
      return state().dictationState() != DictationState::recording() &&
             state().dictationState() != DictationState::transcribing();
    }));
    EXPECT_TRUE(state().dictationState().isError()) << state().dictationState().label();
    EXPECT_EQ(state().lastTranscript(), expected);
    EXPECT_EQ(state().lastEmittedText(), "earlier text");
    // Nothing reached the other field.
    for (std::string line = other->readLine(1s); !line.empty(); line = other->readLine(1s)) {
      EXPECT_EQ(line, "text:") << "the other field got text";
    }
  }
  fieldShowsWhere([](const std::string&) { return false; }, 1s);
  for (const auto& text : seen_) EXPECT_EQ(text, "") << "the first field got text";
}

}  // namespace
}  // namespace quendrix
