// Whole dictations with the real `quendrix` binary, started and stopped by
// PID, on the private desktop of EndToEndDesktop.h: the hotkey held through
// XTest while the microphone hears speech, and the text in a GTK 3 field.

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

}  // namespace
}  // namespace quendrix
