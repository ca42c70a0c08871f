// The dictation coordinator and the speech models: loading, falling back to
// the loaded model, and downloads that never hold up a dictation.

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

// MARK: - Models

TEST_F(DictationCoordinatorTest, TheModelIsLoadedOnceAndAgainOnlyWhenTheSelectionChanges) {
  start();
  dictate("one");
  dictate("two");
  EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "load tiny"), 1);
  EXPECT_TRUE(logged("[Quendrix] finishRecording: loading model tiny"));
  EXPECT_TRUE(logged("[Quendrix] finishRecording: model loaded"));

  // Chosen during a recording: loaded by that recording's finish.
  engine.transcripts.push_back(std::string("three"));
  press();
  model().setSelectedModel(WhisperModel::base);
  EXPECT_THAT(engine.calls, Not(Contains("load base")));
  audio.append(kSpeech);
  release();
  settle();
  EXPECT_EQ(engine.calls.back(), "transcribe 16000");
  EXPECT_THAT(engine.calls, Contains("load base"));
  EXPECT_EQ(engine.loadedModel(), WhisperModel::base);
}

TEST_F(DictationCoordinatorTest, APressWithTheModelLoadedPreparesTheEngineAndOneThatLoadsItDoesNot) {
  start();
  dictate("one");  // loads at its press: the load makes the engine ready
  EXPECT_EQ(engine.prepared, 0);
  engine.transcripts.push_back(std::string("two"));
  press();
  EXPECT_EQ(engine.prepared, 1);  // at the press itself, before the key comes up
  audio.append(kSpeech);
  release();
  settle();
  EXPECT_EQ(field.field, "onetwo");
}

TEST_F(DictationCoordinatorTest, AModelChosenWhileIdleIsLoadedAtOnce) {
  start();
  model().setSelectedModel(WhisperModel::small);
  main.runUntilIdle();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"load small"}));  // on disk: nothing to download
  EXPECT_EQ(model().modelDownload(), std::nullopt);
  // Nothing loads again at the dictation.
  dictate("fine");
  EXPECT_EQ(std::count_if(engine.calls.begin(), engine.calls.end(), [](auto& c) { return c.rfind("load", 0) == 0; }),
            1);

  engine.loadFails = TranscriptionError::modelDownloadFailed("no network");
  model().setSelectedModel(WhisperModel::medium);
  main.runUntilIdle();
  EXPECT_EQ(model().dictationState(),
            DictationState::error("The speech model could not be prepared: no network"));
}

TEST_F(DictationCoordinatorTest, AModelThatCannotBePreparedFallsBackToTheLoadedOne) {
  start();
  dictate("one ");
  ASSERT_EQ(engine.loadedModel(), WhisperModel::tiny);
  engine.loadFails = TranscriptionError::modelDownloadFailed("offline");
  model().setSelectedModel(WhisperModel::base);
  main.runUntilIdle();
  // Every dictation tries the selected model again, and types what the loaded
  // one heard, with the reason beside it.
  for (const char* words : {"two ", "three"}) {
    SCOPED_TRACE(words);
    dictate(words);
    EXPECT_EQ(model().dictationState(),
              DictationState::error("The speech model could not be prepared: offline. The text was transcribed with "
                                    "the loaded model, Tiny."));
  }
  EXPECT_EQ(field.field, "one two three");
  EXPECT_EQ(model().lastTranscript(), "three");
  EXPECT_EQ(model().lastEmittedText(), "three");
  EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "load base"), 3);
  EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "transcribe 16000"), 3);

  // The selected model loads again once it can: no error is left.
  engine.loadFails.reset();
  dictate(" four");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
  EXPECT_EQ(engine.loadedModel(), WhisperModel::base);
}

TEST_F(DictationCoordinatorTest, TheFirstDictationLoadsTheModelWhileTheKeyIsDown) {
  start();
  main.runUntilIdle();
  EXPECT_THAT(engine.calls, Not(Contains("load tiny")));  // nothing loads at launch
  engine.holdLoads = true;
  engine.transcripts.push_back(std::string("first"));
  press();
  main.runUntilIdle();
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"load tiny"}));  // before the key comes up
  audio.append(kSpeech);
  ASSERT_EQ(engine.held.size(), 1u);
  engine.release();
  main.runUntilIdle();
  release();
  settle();
  EXPECT_EQ(field.field, "first");
  EXPECT_EQ(std::count(engine.calls.begin(), engine.calls.end(), "load tiny"), 1);

  // A load that fails at the press is not tried again at the release.
  engine.holdLoads = false;
  engine.loadFails = TranscriptionError::modelDownloadFailed("offline");
  model().setSelectedModel(WhisperModel::small);  // a load that fails while idle
  main.runUntilIdle();
  engine.calls.clear();
  dictate("again");
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"load small", "transcribe 16000"}));
  EXPECT_EQ(field.field, "firstagain");
}

// A model that must be downloaded never holds up a dictation: it downloads
// apart from the engine lane while the loaded model transcribes, and only its
// load, once it is on disk, takes the lane.
TEST_F(DictationCoordinatorTest, ADownloadNeverHoldsUpADictation) {
  const struct {
    const char* name;
    bool chosenWhileRecording;
  } cases[] = {{"chosen while idle", false}, {"chosen while recording", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    field.reset();
    engine.calls.clear();
    engine.downloads.clear();
    dictate("one ");  // loads Tiny
    ASSERT_EQ(engine.loadedModel(), WhisperModel::tiny);
    engine.missing = {WhisperModel::base};

    engine.transcripts.push_back(std::string("two"));
    if (!c.chosenWhileRecording) model().setSelectedModel(WhisperModel::base);
    press();
    if (c.chosenWhileRecording) model().setSelectedModel(WhisperModel::base);
    audio.append(kSpeech);
    release();
    settle();

    EXPECT_FALSE(coordinator->isBusy()) << ::testing::PrintToString(engine.calls);
    EXPECT_EQ(field.field, "one two");
    EXPECT_EQ(model().dictationState(), DictationState::idle());
    EXPECT_EQ(engine.loadedModel(), WhisperModel::tiny);  // it transcribed
    EXPECT_THAT(engine.calls, Contains("download base"));
    EXPECT_THAT(engine.calls, Not(Contains("load base")));
    ASSERT_EQ(engine.downloads.size(), 1u);
    EXPECT_EQ(model().modelDownload(), (ModelDownloadProgressState{WhisperModel::base, 0, 0}));

    // Once it is on disk the new model is loaded and transcribes.
    engine.finishDownload(0);
    main.runUntilIdle();
    EXPECT_EQ(engine.loadedModel(), WhisperModel::base);
    EXPECT_FALSE(model().modelDownload());
    engine.calls.clear();
    dictate(" three");
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"transcribe 16000"}));
    EXPECT_EQ(field.field, "one two three");
    model().setSelectedModel(WhisperModel::tiny);  // back to the start for the next case
    main.runUntilIdle();
  }
}

// Base is downloading and the user chooses another model: Base stops at
// once, and the new choice is fetched (or, on disk, loaded) right away.
TEST_F(DictationCoordinatorTest, ChoosingAnotherModelStopsTheDownloadUnderWay) {
  const struct {
    const char* name;
    WhisperModel next;
    std::vector<std::string> callsAfter;
    std::optional<ModelDownloadProgressState> downloadAfter;
  } cases[] = {
      {"another model to download", WhisperModel::medium, {"download medium"},
       ModelDownloadProgressState{WhisperModel::medium, 0, 0}},
      {"a model on disk", WhisperModel::small, {"load small"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    model().setSelectedModel(WhisperModel::tiny);
    main.runUntilIdle();
    engine.missing = {WhisperModel::base, WhisperModel::medium};
    engine.downloads.clear();
    model().setSelectedModel(WhisperModel::base);
    ASSERT_EQ(engine.downloads.size(), 1u);
    engine.reportDownload(0, 18, 100);
    main.runUntilIdle();
    EXPECT_EQ(model().modelDownload(), (ModelDownloadProgressState{WhisperModel::base, 18, 100}));

    engine.calls.clear();
    model().setSelectedModel(c.next);
    main.runUntilIdle();
    EXPECT_TRUE(engine.downloads[0].stop.stop_requested());
    EXPECT_EQ(engine.calls, c.callsAfter);
    EXPECT_EQ(model().modelDownload(), c.downloadAfter);

    // What the stopped download still reports changes nothing.
    engine.reportDownload(0, 40, 100);
    engine.finishDownload(0);
    main.runUntilIdle();
    EXPECT_EQ(engine.calls, c.callsAfter);
    EXPECT_EQ(model().modelDownload(), c.downloadAfter);
  }
}

// A failed download is told until the model is chosen again (which tries
// again) or another model is chosen; the loaded model keeps transcribing.
TEST_F(DictationCoordinatorTest, AFailedDownloadIsToldUntilTriedAgainOrAnotherModelIsChosen) {
  const std::string sentence = "Base could not be downloaded: the file arrived damaged. Try again.";
  const struct {
    const char* name;
    WhisperModel next;
    std::vector<std::string> callsAfter;
  } cases[] = {
      {"tried again", WhisperModel::base, {"download base"}},
      {"another model", WhisperModel::small, {"load small"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start();
    field.reset();
    dictate("one ");
    engine.missing = {WhisperModel::base};
    engine.downloads.clear();
    model().setSelectedModel(WhisperModel::base);
    engine.finishDownload(0, unexpected(TranscriptionError::modelDownloadFailed(sentence)));
    main.runUntilIdle();
    EXPECT_EQ(model().modelDownloadFailure(), (ModelDownloadFailure{WhisperModel::base, sentence}));
    EXPECT_EQ(model().dictationState(), DictationState::idle());  // told once, in the model section
    dictate("two");
    EXPECT_EQ(field.field, "one two");
    EXPECT_EQ(engine.downloads.size(), 1u);  // a dictation does not fetch it again

    engine.calls.clear();
    model().setSelectedModel(c.next);
    main.runUntilIdle();
    EXPECT_EQ(model().modelDownloadFailure(), std::nullopt);
    EXPECT_EQ(engine.calls, c.callsAfter);
    model().cancelModelDownload();
    model().setSelectedModel(WhisperModel::tiny);
    main.runUntilIdle();
  }
}

// With no model loaded there is nothing else to transcribe with: the first
// dictation waits for its model's download, and goes on with whatever ends it.
TEST_F(DictationCoordinatorTest, WithNoModelLoadedTheFirstDictationWaitsForTheDownload) {
  const struct {
    const char* name;
    std::function<void()> endDownload;
    std::string typed;
    DictationState state;
  } cases[] = {
      {"the download completes", [this] { engine.finishDownload(0); }, "words", DictationState::idle()},
      {"a model on disk is chosen", [this] { model().setSelectedModel(WhisperModel::tiny); }, "words",
       DictationState::idle()},
      {"the user cancels", [this] { model().cancelModelDownload(); }, "",
       DictationState::error("Transcription was cancelled.")},
      {"the download fails",
       [this] {
         engine.finishDownload(0, unexpected(TranscriptionError::modelDownloadFailed(
                                      "Base could not be downloaded: the file arrived damaged. Try again.")));
       },
       "",
       DictationState::error("The speech model could not be prepared: Base could not be downloaded: the file "
                             "arrived damaged. Try again.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.unload();
    engine.downloads.clear();
    engine.calls.clear();
    engine.missing = {WhisperModel::base};
    field.reset();
    start();
    model().setSelectedModel(WhisperModel::base);
    engine.transcripts.push_back(std::string("words"));
    press();
    audio.append(kSpeech);
    release();
    main.runUntilIdle();
    ASSERT_EQ(engine.downloads.size(), 1u);
    EXPECT_TRUE(coordinator->isBusy());
    EXPECT_THAT(engine.calls, Not(Contains("transcribe 16000")));

    c.endDownload();
    settle();
    EXPECT_FALSE(coordinator->isBusy());
    EXPECT_EQ(field.field, c.typed);
    EXPECT_EQ(model().dictationState(), c.state);
    EXPECT_FALSE(model().modelDownload());
  }
}

}  // namespace
}  // namespace quendrix
