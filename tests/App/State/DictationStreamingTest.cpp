// The dictation coordinator's live partials and final-only streaming, and
// the profile a dictation keeps from its press.

#include "DictationCoordinatorFixture.h"

namespace quendrix {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::DictationCoordinatorTest;
using testing::kPump;
using testing::kSilence;
using testing::kSpeech;
using testing::ManualExecutor;
using testing::ScriptedAudioCapture;
using testing::ScriptedTranscriptionEngine;
using testing::SimulatedFieldBackend;

// MARK: - Streaming

TEST_F(DictationCoordinatorTest, LiveModeTypesPartialsAndCorrectsThemIntoTheFinal) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  dictate("warm up");  // loads the model
  field.field.clear();
  pressWithFirstPartialTyped();
  EXPECT_EQ(field.field, "hello ");
  EXPECT_EQ(model().lastEmittedText(), "");  // cleared as typing starts
  nextPass();
  EXPECT_EQ(field.field, "hello world ");
  release();
  settle();
  EXPECT_EQ(field.field, "hello world and more");
  EXPECT_EQ(model().lastEmittedText(), "hello world and more");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

TEST_F(DictationCoordinatorTest, StreamingModesTable) {
  struct Case {
    const char* name;
    StreamingMode mode;
    RecordStartBehavior behavior;
    std::string finalText;
    std::string fieldWhileRecording;
    std::string fieldAfter;
  };
  const Case cases[] = {
      {"live, replace: cleared before the first partial", StreamingMode::liveReplace,
       RecordStartBehavior::replaceFieldContents, "hello world", "hello ", "hello world"},
      {"final-only: nothing typed until the finish", StreamingMode::finalOnly, RecordStartBehavior::appendAtCursor,
       "hello world", "old ", "old hello world"},
      {"final-only, replace: cleared before the final", StreamingMode::finalOnly,
       RecordStartBehavior::replaceFieldContents, "hello world", "old ", "hello world"},
      {"off, replace: cleared before the final", StreamingMode::off, RecordStartBehavior::replaceFieldContents,
       "hello world", "old ", "hello world"},
      {"off, replace, empty final: not cleared", StreamingMode::off, RecordStartBehavior::replaceFieldContents, "",
       "old ", "old "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(PermissionStatus::granted, c.mode);
    model().setRecordStartBehavior(c.behavior, model().activeProfileID());
    dictate("");  // loads the model; types nothing
    field.reset("old ");
    engine.partials = {"hello wor"};
    engine.transcripts.push_back(c.finalText);
    press();
    audio.append(kSpeech);
    main.runUntilIdle();
    EXPECT_EQ(field.field, c.fieldWhileRecording);
    release();
    settle();
    EXPECT_EQ(field.field, c.fieldAfter);
    EXPECT_EQ(model().dictationState(), DictationState::idle());
    if (c.mode != StreamingMode::off) EXPECT_THAT(engine.calls, Contains("pass 16000"));
  }
}

// A dictation keeps the profile it was started with to its end: a profile
// chosen while it records or transcribes (in the picker, or with a
// command-line trigger's --profile) decides only how the next one types.
TEST_F(DictationCoordinatorTest, ADictationKeepsTheProfileItStartedWith) {
  struct Case {
    const char* name;
    StreamingMode mode;
    RecordStartBehavior behavior;
    StreamingMode chosenMode;
    RecordStartBehavior chosenBehavior;
    bool chosenBeforeTheCaptureRuns;  // otherwise while it transcribes
    std::string fieldAfter;
  };
  const Case cases[] = {
      {"appending; a replacing profile chosen while it transcribes", StreamingMode::off,
       RecordStartBehavior::appendAtCursor, StreamingMode::off, RecordStartBehavior::replaceFieldContents, false,
       "Dear team, hello world"},
      {"replacing; an appending profile chosen while it transcribes", StreamingMode::off,
       RecordStartBehavior::replaceFieldContents, StreamingMode::off, RecordStartBehavior::appendAtCursor, false,
       "hello world"},
      {"typed whole; a live replacing profile chosen before its capture ran", StreamingMode::off,
       RecordStartBehavior::appendAtCursor, StreamingMode::liveReplace, RecordStartBehavior::replaceFieldContents,
       true, "Dear team, hello world"},
      {"live appending; a replacing profile chosen while it transcribes", StreamingMode::liveReplace,
       RecordStartBehavior::appendAtCursor, StreamingMode::off, RecordStartBehavior::replaceFieldContents, false,
       "Dear team, hello world"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(PermissionStatus::granted, c.mode);
    model().setRecordStartBehavior(c.behavior, model().activeProfileID());
    dictate("");  // loads the model
    ASSERT_TRUE(model().addProfile("Mail"));
    const auto mail = std::find_if(model().profiles().begin(), model().profiles().end(),
                                   [](const Profile& p) { return p.name == "Mail"; });
    ASSERT_NE(mail, model().profiles().end());
    const Uuid mailID = mail->id;
    model().setStreamingMode(c.chosenMode, mailID);
    model().setRecordStartBehavior(c.chosenBehavior, mailID);
    const Uuid startedWith = model().activeProfileID();

    field.reset("Dear team, ");
    engine.holdTranscriptions = true;
    engine.partials = {"hello wor"};
    engine.transcripts.push_back(std::string("hello world"));
    audio.stall();
    press();
    if (c.chosenBeforeTheCaptureRuns) model().setActiveProfile(mailID);
    audio.unstall();
    audio.append(kSpeech);
    main.runUntilIdle();
    const std::string fieldWhileRecording = field.field;
    release();
    main.runUntilIdle();
    if (!c.chosenBeforeTheCaptureRuns) model().setActiveProfile(mailID);
    settleReleasingHeld();
    EXPECT_EQ(fieldWhileRecording, c.mode == StreamingMode::liveReplace ? "Dear team, hello " : "Dear team, ");
    EXPECT_EQ(field.field, c.fieldAfter);
    EXPECT_EQ(model().dictationState(), DictationState::idle());
    engine.holdTranscriptions = false;
    model().setActiveProfile(startedWith);
    ASSERT_TRUE(model().removeProfile(mailID));
  }
}

TEST_F(DictationCoordinatorTest, AnEngineThatCannotStreamBeforeItsModelTypesTheFirstDictationWhole) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  engine.refuseStreamWithoutModel = true;
  engine.holdLoads = true;  // still loading when the stream would start
  engine.partials = {"never typed"};
  engine.transcripts.push_back(std::string("whole text"));
  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  EXPECT_EQ(field.field, "");
  release();
  settleReleasingHeld();
  EXPECT_EQ(field.field, "whole text");
  EXPECT_THAT(engine.calls, Not(Contains("pass 16000")));
}

TEST_F(DictationCoordinatorTest, TheFirstLiveDictationTypesPartialsOnceItsModelHasLoaded) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  engine.refuseStreamWithoutModel = true;
  engine.holdLoads = true;
  engine.partials = {"hello wor"};
  engine.transcripts.push_back(std::string("hello world"));
  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  EXPECT_THAT(engine.calls, Not(Contains("start")));  // no stream before the model
  ASSERT_EQ(engine.held.size(), 1u);
  engine.release();
  main.runUntilIdle();
  EXPECT_EQ(field.field, "hello ");
  release();
  settle();
  EXPECT_EQ(field.field, "hello world");
}

TEST_F(DictationCoordinatorTest, APartialThatFailsToTypeIsErasedAndTheFinalTypedWhole) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  dictate("");
  pressWithFirstPartialTyped();
  ASSERT_EQ(field.field, "hello ");
  field.keystrokesFail = InjectionError::keyboardEventCreationFailed;
  nextPass();
  EXPECT_EQ(field.field, "");  // the typed partial was erased
  field.keystrokesFail.reset();
  engine.partials = {"hello world and more"};
  nextPass();
  EXPECT_EQ(field.field, "");  // no more partials for this dictation
  release();
  settle();
  EXPECT_EQ(field.field, "hello world and more");
}

TEST_F(DictationCoordinatorTest, APartialThatCannotBeErasedIsCorrectedAtTheFinishNotDoubled) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  dictate("");
  pressWithFirstPartialTyped();
  ASSERT_EQ(field.field, "hello ");
  field.keystrokesFail = InjectionError::keyboardEventCreationFailed;
  field.backspacesFail = InjectionError::keyboardEventCreationFailed;
  nextPass();
  EXPECT_EQ(field.field, "hello ");
  field.keystrokesFail.reset();
  field.backspacesFail.reset();
  release();
  settle();
  EXPECT_EQ(field.field, "hello world and more");
}

// A keyboard grab held from the release of a live dictation into its typing
// (a desktop holding the keyboard while it runs the release's command) shows
// only the window. The element the partials went into is the one the finish
// waits for: the final corrects the partial there once it shows again, and
// nothing is typed while it is hidden or after another element took the focus.
TEST_F(DictationCoordinatorTest, ALiveDictationReleasedDuringAKeyboardGrabWaitsForItsElement) {
  struct Case {
    const char* name;
    std::string afterAWhile;  // the focus once the finish waits for it; empty: the grab never ends
    std::string fieldAfter;
  };
  const Case cases[] = {
      {"the element shows again", "win-1|field-1", "hello world and more"},
      {"the element never shows again", "", "hello "},
      {"another element of the window shows", "win-1|field-2", "hello "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(PermissionStatus::granted, StreamingMode::liveReplace);
    dictate("warm up");  // loads the model
    field.reset();
    systemLog.clear();
    field.focusedElement = "win-1|field-1";
    pressWithFirstPartialTyped();
    ASSERT_EQ(field.field, "hello ");
    field.focusedElement = "win-1";  // the grab hides the element
    field.readable = false;
    release();
    ASSERT_TRUE(main.runUntil([&] {
      main.advance(std::chrono::milliseconds(10));
      if (!c.afterAWhile.empty() && logged("[Quendrix] finishRecording: waiting for the keyboard focus")) {
        field.focusedElement = c.afterAWhile;
        field.readable = true;
      }
      return !coordinator->isBusy();
    }));
    EXPECT_EQ(field.field, c.fieldAfter);
    if (c.fieldAfter == "hello world and more") {
      EXPECT_EQ(model().dictationState(), DictationState::idle());
      EXPECT_EQ(model().lastEmittedText(), "hello world and more");
    } else {
      EXPECT_TRUE(logged("[Quendrix] finishRecording: not typed, keyboard focus"));
      EXPECT_TRUE(model().dictationState().isError());
      EXPECT_EQ(model().lastEmittedText(), "hello ");
    }
    field.readable = true;
    field.focusedElement = "field-1";
  }
}

TEST_F(DictationCoordinatorTest, TheFinalTranscriptionWaitsForAStreamingPassUnderWay) {
  start(PermissionStatus::granted, StreamingMode::finalOnly);
  dictate("");
  engine.holdPasses = true;
  engine.calls.clear();
  engine.transcripts.push_back(std::string("final"));
  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  ASSERT_EQ(engine.held.size(), 1u);  // a pass runs
  release();
  main.runUntilIdle();
  EXPECT_THAT(engine.calls, Not(Contains("transcribe 16000")));
  engine.release();
  settle();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"start", "pass 16000", "stop", "transcribe 16000"}));
  EXPECT_EQ(engine.maxInFlight, 1);
  EXPECT_EQ(field.field, "final");
}

}  // namespace
}  // namespace quendrix
