// The dictation coordinator over an in-memory microphone, a scripted engine
// and a simulated text field, on the manual executor: hold and toggle, the
// permission race, empty and silent recordings, model loading, live partials,
// each failure text, and overlapping dictations.

#include "App/State/DictationCoordinator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <fstream>
#include <thread>

#include "AppTestDoubles.h"
#include "ManualExecutor.h"
#include "QuendrixCore/AudioCapture/QueuedAudioCapture.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "ScriptedAudioCapture.h"
#include "ScriptedTranscriptionEngine.h"
#include "SimulatedFieldBackend.h"
#include "TempDir.h"

namespace quendrix {

void PrintTo(const DictationState& state, std::ostream* out) { *out << state.label(); }

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::ManualExecutor;
using testing::ScriptedAudioCapture;
using testing::ScriptedTranscriptionEngine;
using testing::SimulatedFieldBackend;

const std::vector<float> kSpeech(16000, 0.5f);   // a second, loud enough to count as voiced
const std::vector<float> kSilence(16000, 0.0f);  // a second of nothing
constexpr auto kPump = std::chrono::milliseconds(1);


// A capture over a sound server that answers only when the test says so: a
// start or stop called while it is stalled waits inside the call, as a
// blocking client library would. Gives up after two minutes so that a
// coordinator that waits for it on the main thread fails instead of hanging.
class StalledSoundServerCapture final : public AudioCapturing {
 public:
  bool isRecording() const override {
    std::lock_guard lock(mutex_);
    return recording_;
  }
  Expected<void, AudioCaptureError> start() override {
    std::unique_lock lock(mutex_);
    if (!waitForAnswer(lock)) return unexpected(AudioCaptureError::startFailed("the sound server did not answer"));
    samples_.clear();
    recording_ = true;
    return {};
  }
  std::vector<float> stop() override {
    std::unique_lock lock(mutex_);
    waitForAnswer(lock);
    recording_ = false;
    return std::exchange(samples_, {});
  }
  std::vector<float> snapshot() override {
    std::lock_guard lock(mutex_);
    return samples_;
  }

  void stall() {
    std::lock_guard lock(mutex_);
    stalled_ = true;
  }
  void answer() {
    {
      std::lock_guard lock(mutex_);
      stalled_ = false;
    }
    changed_.notify_all();
  }
  // Samples the server delivers; kept only while recording.
  void deliver(const std::vector<float>& samples) {
    std::lock_guard lock(mutex_);
    if (recording_) samples_.insert(samples_.end(), samples.begin(), samples.end());
  }
  bool gaveUp() const {
    std::lock_guard lock(mutex_);
    return gaveUp_;
  }

 private:
  bool waitForAnswer(std::unique_lock<std::mutex>& lock) {
    if (changed_.wait_for(lock, std::chrono::minutes(2), [&] { return !stalled_; })) return true;
    gaveUp_ = true;
    return false;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool stalled_ = false;
  bool recording_ = false;
  bool gaveUp_ = false;
  std::vector<float> samples_;
};

class DictationCoordinatorTest : public ::testing::Test {
 public:
  DictationCoordinatorTest() {
    setSystemLogObserverForTesting([this](std::string_view line) { systemLog.emplace_back(line); });
  }
  ~DictationCoordinatorTest() override { setSystemLogObserverForTesting({}); }

  // Builds the coordinator once the permissions say `microphone`.
  void start(PermissionStatus microphone = PermissionStatus::granted, StreamingMode mode = StreamingMode::off) {
    state.probes->microphone = microphone;
    AppViewModel& model = state.make();
    state.permissions.start();
    ASSERT_TRUE(main.runUntil([&] { return state.permissions.microphone() == microphone; }));
    model.setStreamingMode(mode, model.activeProfileID());
    coordinator = std::make_unique<DictationCoordinator>(main, model, audio, engine, injector, state.permissions,
                                                         EnergyVAD(16000, 20, 0.0015f, 250), kPump);
  }
  AppViewModel& model() { return *state.viewModel; }

  void press() { coordinator->hotkeyPressed(HotkeyName::pushToTalk); }
  void release() { coordinator->hotkeyReleased(HotkeyName::pushToTalk); }
  // Runs everything posted until no finish is under way.
  void settle() {
    ASSERT_TRUE(main.runUntil([&] { return !coordinator->isBusy() || audio.isRecording(); }));
    main.runUntilIdle();
  }
  // Lets every held engine operation go until no finish is under way.
  void settleReleasingHeld() {
    ASSERT_TRUE(main.runUntil([&] {
      while (!engine.held.empty()) engine.release();
      return !coordinator->isBusy();
    }));
  }
  void settleFinishes() { ASSERT_TRUE(main.runUntil([&] { return finishesDone(); })); }
  bool finishesDone() {
    main.runUntilIdle();
    return !coordinator->isBusy() || (audio.isRecording() && engine.held.empty());
  }
  // One pump pass after the first.
  void nextPass() {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));  // past the live typer's debounce
    main.advance(kPump);
  }
  bool logged(std::string_view fragment) const {
    for (const auto& line : systemLog)
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }
  // A live dictation whose first partial, "hello ", is in the field; the
  // engine's later partials and final transcript go on from it.
  void pressWithFirstPartialTyped() {
    engine.partials = {"hello wor", "hello world and"};
    engine.transcripts.push_back(std::string("hello world and more"));
    press();
    audio.append(kSpeech);
    main.runUntilIdle();
  }
  void dictate(std::string transcript, const std::vector<float>& samples = kSpeech) {
    engine.transcripts.push_back(std::move(transcript));
    press();
    audio.append(samples);
    release();
    settle();
  }

  ManualExecutor main;
  testing::AppStateFixture state{main};
  ScriptedAudioCapture audio{main};
  ScriptedTranscriptionEngine engine{main};
  SimulatedFieldBackend field;
  TextInjector injector{TypingConfiguration{0, true}, field};
  std::unique_ptr<DictationCoordinator> coordinator;
  std::vector<std::string> systemLog;
};

// MARK: - Hold and toggle

struct KeyCase {
  const char* name;
  HotkeyMode mode;
  const char* keys;  // P press, R release, S the microphone hears speech
  int recordings;
  std::string typed;
  DictationState::Kind state;
};

TEST_F(DictationCoordinatorTest, HoldAndToggleTable) {
  const KeyCase cases[] = {
      {"hold: press, speak, release", HotkeyMode::holdToTalk, "PSR", 1, "hello", DictationState::Kind::idle},
      {"hold: a release alone does nothing", HotkeyMode::holdToTalk, "R", 0, "", DictationState::Kind::idle},
      {"hold: a second press while recording does nothing", HotkeyMode::holdToTalk, "PSPR", 1, "hello",
       DictationState::Kind::idle},
      {"toggle: a release does nothing", HotkeyMode::toggle, "PSR", 1, "", DictationState::Kind::recording},
      {"toggle: the second press finishes", HotkeyMode::toggle, "PSRP", 1, "hello", DictationState::Kind::idle},
      {"toggle: a third press records again", HotkeyMode::toggle, "PSRPRP", 2, "hello",
       DictationState::Kind::recording},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualExecutor executor;
    testing::AppStateFixture app{executor};
    AppViewModel& model = app.make();
    app.permissions.start();
    ASSERT_TRUE(executor.runUntil([&] { return app.permissions.microphone() == PermissionStatus::granted; }));
    model.setStreamingMode(StreamingMode::off, model.activeProfileID());
    model.setHotkeySettings({c.mode});
    ScriptedAudioCapture mic{executor};
    ScriptedTranscriptionEngine scripted{executor};
    scripted.transcripts = {std::string("hello"), std::string("again")};
    SimulatedFieldBackend target;
    TextInjector typing{TypingConfiguration{0, true}, target};
    DictationCoordinator subject(executor, model, mic, scripted, typing, app.permissions,
                                 EnergyVAD(16000, 20, 0.0015f, 250), kPump);
    for (const char* k = c.keys; *k; ++k) {
      if (*k == 'P') subject.hotkeyPressed(HotkeyName::pushToTalk);
      if (*k == 'R') subject.hotkeyReleased(HotkeyName::pushToTalk);
      if (*k == 'S') mic.append(kSpeech);
      ASSERT_TRUE(executor.runUntil([&] { return !subject.isBusy() || mic.isRecording(); }));
    }
    EXPECT_EQ(mic.starts, c.recordings);
    EXPECT_EQ(target.field, c.typed);
    EXPECT_EQ(model.dictationState().kind, c.state);
    EXPECT_EQ(model.lastEmittedText(), c.typed);
  }
}

TEST_F(DictationCoordinatorTest, AFinishPassesThroughTranscribingAndTypesTheDictionaryText) {
  start();
  ASSERT_TRUE(model().addDictionaryEntry("quendrix", "Quendrix"));
  std::vector<DictationState> states;
  auto watch = model().observe([&](AppViewModel::Property p) {
    if (p == AppViewModel::Property::dictationState) states.push_back(model().dictationState());
  });
  dictate("quendrix types this");
  EXPECT_EQ(states, (std::vector<DictationState>{DictationState::recording(), DictationState::transcribing(),
                                                  DictationState::idle()}));
  EXPECT_EQ(field.field, "Quendrix types this");
  EXPECT_EQ(model().lastTranscript(), "Quendrix types this");
  EXPECT_EQ(model().lastEmittedText(), "Quendrix types this");
  EXPECT_TRUE(logged("[Quendrix] finishRecording: captured 16000 samples (~1.00s)"));
  EXPECT_TRUE(logged("[Quendrix] finishRecording: injection succeeded"));
}

// MARK: - The microphone permission

TEST_F(DictationCoordinatorTest, GrantWhileTheKeyIsHeldStartsRecordingAtTheGrant) {
  start(PermissionStatus::denied);
  state.probes->holdMicrophone();
  press();
  press();  // ignored: the request still runs
  EXPECT_FALSE(audio.isRecording());
  state.probes->releaseMicrophone(PermissionStatus::granted);
  ASSERT_TRUE(main.runUntil([&] { return audio.isRecording(); }));
  EXPECT_EQ(model().dictationState(), DictationState::recording());
  main.runUntilIdle();
  EXPECT_EQ(audio.starts, 1);
}

TEST_F(DictationCoordinatorTest, ReleaseBeforeTheGrantUsesThePressUp) {
  start(PermissionStatus::denied);
  const DictationState before = model().dictationState();
  state.probes->holdMicrophone();
  press();
  release();
  state.probes->releaseMicrophone(PermissionStatus::granted);
  ASSERT_TRUE(main.runUntil([&] { return state.permissions.microphone() == PermissionStatus::granted; }));
  main.runUntilIdle();
  EXPECT_EQ(audio.starts, 0);
  EXPECT_EQ(model().dictationState(), before);
  // The next press records at once.
  press();
  EXPECT_TRUE(audio.isRecording());
}

// A denied microphone says what to fix: the permission, or the sound server
// when none answered.
TEST_F(DictationCoordinatorTest, ADeniedMicrophoneSaysWhatToFix) {
  struct Case {
    const char* name;
    bool soundServerReached;
    const char* message;
  };
  const Case cases[] = {
      {"the sound server answered", true,
       "Microphone access denied. Open the Quendrix popover \u2192 Permissions \u2192 Open Settings to grant it, then "
       "press your hotkey again."},
      {"no sound server answered", false,
       "The sound server cannot be reached, so Quendrix cannot record. Start the sound server (PipeWire or "
       "PulseAudio), then press your hotkey again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.probes->soundServerReached = c.soundServerReached;
    start(PermissionStatus::denied);
    press();
    ASSERT_TRUE(main.runUntil([&] { return model().dictationState().isError(); }));
    EXPECT_EQ(model().dictationState().message, c.message);
    EXPECT_EQ(audio.starts, 0);
    model().setDictationState(DictationState::idle());
  }
}

// MARK: - Recordings without speech, and failures

TEST_F(DictationCoordinatorTest, EmptyAndSilentRecordingsLeaveTheTranscriptAlone) {
  start();
  dictate("first");
  ASSERT_EQ(model().lastTranscript(), "first");

  press();
  release();
  settle();
  EXPECT_EQ(model().dictationState().message,
            "Microphone captured no audio. Verify Quendrix is enabled in the sound settings, then try again.");
  EXPECT_TRUE(logged("[Quendrix] finishRecording: empty sample buffer"));

  dictate("never", kSilence);
  EXPECT_EQ(model().dictationState().message,
            "No speech detected. Hold the hotkey while speaking \u2014 release only when you're done \u2014 then try "
            "again.");
  EXPECT_EQ(model().lastTranscript(), "first");
  EXPECT_EQ(field.field, "first");
  EXPECT_THAT(engine.calls, Not(Contains("transcribe 0")));
}

TEST_F(DictationCoordinatorTest, EachFailureShowsItsText) {
  struct Case {
    const char* name;
    std::function<void(DictationCoordinatorTest&)> arrange;
    std::string message;
    std::string logLine;
  };
  const Case cases[] = {
      {"the model cannot be prepared (nothing is loaded yet)",
       [](DictationCoordinatorTest& t) { t.engine.loadFails = TranscriptionError::modelDownloadFailed("offline"); },
       "The speech model could not be prepared: offline",
       "[Quendrix] finishRecording: transcription threw modelDownloadFailed(offline)"},
      {"capture cannot start",
       [](DictationCoordinatorTest& t) { t.audio.failNextStart = AudioCaptureError::startFailed("Connection refused"); },
       "Couldn't start recording: Connection refused",
       "[Quendrix] startRecording: audio.start() threw startFailed(Connection refused)"},
      {"no microphone",
       [](DictationCoordinatorTest& t) { t.audio.failNextStart = AudioCaptureError::formatUnavailable(); },
       "Couldn't start recording: There is no microphone to record from.", "audio.start() threw formatUnavailable"},
      {"the transcription fails",
       [](DictationCoordinatorTest& t) {
         t.engine.transcripts.push_front(unexpected(TranscriptionError::decodingFailed("bad window")));
       },
       "Transcription failed: bad window", "transcription threw decodingFailed(bad window)"},
      {"typing fails",
       [](DictationCoordinatorTest& t) {
         t.field.insertFails = InjectionError::unsupportedElement;
         t.field.keystrokesFail = InjectionError::keyboardEventCreationFailed;
       },
       "Injection failed: The keystrokes could not be sent.",
       "[Quendrix] finishRecording: injection threw keyboardEventCreationFailed"},
      {"the focus moves while the keys are typed",
       [](DictationCoordinatorTest& t) {
         t.field.insertFails = InjectionError::unsupportedElement;
         t.field.keystrokesFail = InjectionError::focusMoved;
       },
       "Injection failed: Keyboard focus moved while the text was being typed; the rest was not typed.",
       "[Quendrix] finishRecording: injection threw focusMoved"},
      {"no accessibility and no keystrokes",
       [](DictationCoordinatorTest& t) {
         t.state.probes->set(PermissionStatus::granted, {false, false});
         t.state.probes->busCanBeEnabled = false;
       },
       "Quendrix transcribed your audio but can't type it without Accessibility permission. Open the accessibility "
       "settings, enable Quendrix, then press your hotkey again.",
       "[Quendrix] finishRecording: transcript"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemLog.clear();
    start();
    model().setLastEmittedText("earlier");
    c.arrange(*this);
    dictate("words");
    EXPECT_EQ(model().dictationState(), DictationState::error(c.message));
    EXPECT_TRUE(logged(c.logLine));
    EXPECT_EQ(field.field, "");
    field.reset();
    engine.loadFails.reset();
    engine.transcripts.clear();
    state.probes->set(PermissionStatus::granted, {true, true});
    state.probes->busCanBeEnabled = true;
  }
}

// The text goes only into the element that had focus when the key went up:
// keys typed after the focus moved, or after its window closed, would land in
// whatever has focus next.
TEST_F(DictationCoordinatorTest, TheTextGoesOnlyWhereTheFocusWasAtTheRelease) {
  struct Case {
    const char* name;
    std::string atRelease;
    std::string atTyping;
    bool typed;
  };
  const Case cases[] = {
      {"the focus stays", "field-1", "field-1", true},
      {"another element took the focus", "field-1", "field-2", false},
      {"the focused window closed", "field-1", "", false},
      {"nothing known had focus at the release", "", "", false},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    systemLog.clear();
    model().setLastEmittedText("earlier");
    field.reset();
    field.focusedElement = c.atRelease;
    engine.transcripts.push_back(std::string("words"));
    press();
    audio.append(kSpeech);
    release();
    field.focusedElement = c.atTyping;
    settle();
    EXPECT_EQ(model().lastTranscript(), "words");
    if (c.typed) {
      EXPECT_EQ(field.field, "words");
      EXPECT_EQ(model().dictationState(), DictationState::idle());
      EXPECT_EQ(model().lastEmittedText(), "words");
      continue;
    }
    EXPECT_THAT(field.calls, ::testing::IsEmpty());
    EXPECT_EQ(model().dictationState(), DictationState::error(dictationText::focusMoved));
    EXPECT_EQ(model().lastEmittedText(), "earlier");
    EXPECT_TRUE(logged("[Quendrix] finishRecording: not typed"));
    EXPECT_FALSE(logged("injection succeeded"));
  }
}

// A live dictation's partial stays in the field it was typed into; the final
// text is not typed into the element that has focus after the release.
TEST_F(DictationCoordinatorTest, ALiveDictationTypesNoFinalWhereTheFocusMovedAfterTheRelease) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  dictate("");  // loads the model
  pressWithFirstPartialTyped();
  ASSERT_EQ(field.field, "hello ");
  release();
  field.focusedElement = "field-2";
  settle();
  EXPECT_EQ(field.field, "hello ");
  EXPECT_EQ(model().dictationState(), DictationState::error(dictationText::focusMoved));
  EXPECT_EQ(model().lastTranscript(), "hello world and more");
}

TEST_F(DictationCoordinatorTest, WithoutTheAccessibilityBusTheTextGoesInAsKeys) {
  start();
  state.probes->set(PermissionStatus::granted, {true, false});
  state.probes->busCanBeEnabled = false;
  field.insertFails = InjectionError::noFocusedElement;  // what the bus-less backend reports
  dictate("typed as keys");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
  EXPECT_EQ(field.field, "typed as keys");
  EXPECT_THAT(field.calls, Contains("keys typed as keys"));
}

TEST_F(DictationCoordinatorTest, LastEmittedTextIsOnlyWhatWasReallyTyped) {
  start();
  dictate("first words");
  ASSERT_EQ(model().lastEmittedText(), "first words");
  field.insertFails = InjectionError::unsupportedElement;
  field.keystrokesFail = InjectionError::keyboardEventCreationFailed;
  dictate("second words");
  EXPECT_TRUE(model().dictationState().isError());
  EXPECT_EQ(model().lastTranscript(), "second words");
  // A rephrase now must not erase "first words" over text that is not there.
  EXPECT_EQ(model().lastEmittedText(), "");
}

TEST_F(DictationCoordinatorTest, TheTranscriptReachesTheSystemLogOnlyWithDictationDiagnostics) {
  testing::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  resetDiagnosticLogPathForTesting();
  start();
  dictate("100% private words");
  EXPECT_FALSE(logged("private"));
  EXPECT_TRUE(logged("[Quendrix] finishRecording: transcript length=18"));

  model().setDictationDiagnostics(true);
  dictate("100% sure");
  EXPECT_TRUE(logged("[Quendrix] finishRecording: transcript=\"100% sure\""));
  model().setDictationDiagnostics(false);
  resetDiagnosticLogPathForTesting();
}

TEST_F(DictationCoordinatorTest, TraceLinesWhileDictationDiagnosticsAreOn) {
  testing::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  resetDiagnosticLogPathForTesting();
  start();
  model().setDictationDiagnostics(true);
  dictate("hello");
  model().setDictationDiagnostics(false);
  std::ifstream in(data.path() / "Quendrix" / "quendrix-debug.log");
  const std::string log((std::istreambuf_iterator<char>(in)), {});
  resetDiagnosticLogPathForTesting();
  const std::string id8 = model().activeProfileID().string().substr(0, 8);
  for (const std::string& line : {
           "DictationCoordinator.startRecording profile=Default profileID=" + id8 +
               " streamingMode=off recordStartBehavior=appendAtCursor supportsStreaming=true "
               "loadedModel=<unloaded> selectedModel=tiny brokerNilAtEntry=true\n",
           std::string("startRecording: audio engine started\n"),
           std::string("DictationCoordinator.finishRecording captured activeBroker=nil selfBrokerSameAsActive=true "
                       "(snapshot)\n"),
           std::string("DictationCoordinator.finishRecording VAD preSamples=16000 (1.00s) postSamples=16000 (1.00s) "
                       "ratio=1.000 energyThreshold=0.0015 paddingSamples=4000 windowSamples=320\n"),
           std::string("DictationCoordinator.commit branch=legacy profile=Default recordStartBehavior=appendAtCursor "
                       "final=\"hello\" (5c)\n"),
       }) {
    EXPECT_THAT(log, HasSubstr(line));
  }
}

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

// MARK: - A sound server that stalls

TEST_F(DictationCoordinatorTest, AStalledSoundServerHoldsUpNoPressOrReleaseAndLosesNoSample) {
  start();
  dictate("");  // loads the model
  StalledSoundServerCapture server;
  QueuedAudioCapture capture(main, server);
  DictationCoordinator subject(main, model(), capture, engine, injector, state.permissions,
                               EnergyVAD(16000, 20, 0.0015f, 250), kPump);
  engine.transcripts.push_back(std::string("every word"));
  engine.calls.clear();

  server.stall();
  subject.hotkeyPressed(HotkeyName::pushToTalk);  // comes back while the start waits
  EXPECT_FALSE(server.gaveUp());
  EXPECT_EQ(model().dictationState(), DictationState::recording());
  server.answer();
  ASSERT_TRUE(main.runUntil([&] { return server.isRecording(); }, std::chrono::minutes(2)));
  server.deliver(kSpeech);

  server.stall();
  subject.hotkeyReleased(HotkeyName::pushToTalk);  // comes back while the stop waits
  EXPECT_FALSE(server.gaveUp());
  EXPECT_EQ(model().dictationState(), DictationState::transcribing());
  server.deliver(kSpeech);  // the end of the last word, delivered before the stop took effect
  server.answer();
  ASSERT_TRUE(main.runUntil([&] { return !subject.isBusy(); }, std::chrono::minutes(2)));
  EXPECT_EQ(engine.calls, (std::vector<std::string>{"transcribe 32000"}));
  EXPECT_EQ(field.field, "every word");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

TEST_F(DictationCoordinatorTest, AReleaseBeforeTheCaptureStartedEndsThatRecordingNotTheNext) {
  start();
  dictate("");
  engine.transcripts = {std::string("first"), std::string("second")};
  audio.stall();
  press();
  release();  // before the sound server answered
  press();    // the next dictation, also waiting
  EXPECT_EQ(model().dictationState(), DictationState::recording());
  audio.unstall();
  main.runUntilIdle();
  ASSERT_TRUE(audio.isRecording());  // the second recording runs
  audio.append(kSpeech);
  release();
  settle();
  EXPECT_EQ(audio.starts, 3);
  // The first recording heard nothing; its finish writes no state over the
  // second's.
  EXPECT_EQ(field.field, "first");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

// MARK: - Overlapping dictations

TEST_F(DictationCoordinatorTest, ANewRecordingDuringAFinishKeepsItsOwnStateDictionaryAndPartials) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  dictate("");
  engine.holdTranscriptions = true;
  engine.partials.clear();
  engine.transcripts = {std::string("alpha one"), std::string("alpha two")};

  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  release();
  main.runUntilIdle();
  ASSERT_EQ(model().dictationState(), DictationState::transcribing());
  ASSERT_EQ(engine.held.size(), 1u);

  // The dictionary changes between the two recordings.
  ASSERT_TRUE(model().addDictionaryEntry("alpha", "Alpha"));
  press();
  EXPECT_EQ(model().dictationState(), DictationState::recording());
  audio.append(kSpeech);
  main.runUntilIdle();

  // A late partial of the first dictation is not typed into the second.
  const std::size_t firstStream = engine.partialCallbacks.size() - 2;
  engine.deliverPartial(firstStream, "late words of one");
  main.runUntilIdle();
  EXPECT_EQ(field.field, "");

  // The first finish ends: its text is typed without its own dictionary
  // change, and the state still shows the second recording.
  engine.release();
  ASSERT_TRUE(main.runUntil([&] { return field.field == "alpha one"; }));
  EXPECT_EQ(model().dictationState(), DictationState::recording());

  release();
  settleReleasingHeld();
  EXPECT_EQ(field.field, "alpha oneAlpha two");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

TEST_F(DictationCoordinatorTest, AnEarlierDictationIsTypedWholeBeforeTheNextOneTypesAnything) {
  start(PermissionStatus::granted, StreamingMode::liveReplace);
  dictate("");
  engine.holdTranscriptions = true;
  engine.partials.clear();
  engine.transcripts = {std::string("alpha one"), std::string("hello world")};
  // A is released and transcribing.
  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  release();
  main.runUntilIdle();
  ASSERT_EQ(engine.held.size(), 1u);
  // B records in live mode; its pass waits for the engine.
  engine.partials = {"hello wor"};
  press();
  audio.append(kSpeech);
  main.runUntilIdle();
  // A's transcription ends while its accessibility check is slow.
  state.probes->holdAccessibility();
  ASSERT_EQ(engine.held.size(), 1u);
  engine.release();
  main.runUntilIdle();
  EXPECT_EQ(field.field, "");  // nothing of B before A's text
  state.probes->releaseAccessibility();
  ASSERT_TRUE(main.runUntil([&] { return field.field.starts_with("alpha one"); }));
  nextPass();
  main.runUntilIdle();
  release();
  settleReleasingHeld();
  EXPECT_EQ(field.field, "alpha onehello world");
  EXPECT_EQ(model().dictationState(), DictationState::idle());
}

TEST_F(DictationCoordinatorTest, AFailedStartDuringAnotherFinishKeepsItsError) {
  start();
  dictate("");
  engine.holdTranscriptions = true;
  engine.transcripts = {std::string("first")};
  press();
  audio.append(kSpeech);
  release();
  main.runUntilIdle();
  ASSERT_EQ(engine.held.size(), 1u);
  audio.failNextStart = AudioCaptureError::startFailed("Connection refused");
  press();
  release();
  main.runUntilIdle();
  ASSERT_EQ(model().dictationState(), DictationState::error("Couldn't start recording: Connection refused"));
  engine.release();
  settleFinishes();
  EXPECT_EQ(field.field, "first");  // the earlier dictation still types
  EXPECT_EQ(model().dictationState(), DictationState::error("Couldn't start recording: Connection refused"));
}

}  // namespace
}  // namespace quendrix
