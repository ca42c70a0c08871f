// The dictation coordinator: hold and toggle, the permission race, empty and
// silent recordings, each failure text, where the text may go, and the log
// lines.

#include "DictationCoordinatorFixture.h"

#include <cstdlib>
#include <fstream>

#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "TempDir.h"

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
    std::string afterAWhile = {};  // the focus once the finish waits for it
  };
  // Identities name a window and, where the bus shows it, the element in it.
  const Case cases[] = {
      {"the focus stays", "win-1|field-1", "win-1|field-1", true},
      {"another element took the focus", "win-1|field-1", "win-1|field-2", false},
      {"another window took the focus", "win-1|field-1", "win-2|field-1", false},
      {"the focused application does not answer", "win-1|field-1", "", false},
      {"nothing known had focus at the release", "", "", false},
      {"only the window was known at the release (a keyboard grab held the focus)", "win-1", "win-1|field-1",
       true},
      {"a keyboard grab hides the element for a moment at the typing", "win-1|field-1", "win-1", true,
       "win-1|field-1"},
      {"the element does not show again (a widget that takes no text has the focus)", "win-1|field-1", "win-1",
       false},
      {"the element hidden at the typing shows another element after a while", "win-1|field-1", "win-1", false,
       "win-1|field-2"},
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
    // The clock moves on: a finish may wait for the focus.
    ASSERT_TRUE(main.runUntil([&] {
      main.advance(std::chrono::milliseconds(10));
      if (!c.afterAWhile.empty() && logged("[Quendrix] finishRecording: waiting for the keyboard focus")) {
        field.focusedElement = c.afterAWhile;
      }
      return !coordinator->isBusy();
    }));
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

// When a live dictation's final text cannot be typed, its partial stays in the
// field it was typed into: the state says what is there, the last typed text
// is that partial (what a rephrase would replace), and the whole transcript
// stays in the popover to be copied.
TEST_F(DictationCoordinatorTest, ALiveDictationWhoseFinalIsNotTypedSaysWhatIsInTheField) {
  struct Case {
    const char* name;
    std::function<void(DictationCoordinatorTest&)> afterRelease;
    std::string reason;
    std::string transcript;  // what the popover offers to copy
  };
  const Case cases[] = {
      {"the focus moved after the release",
       [](DictationCoordinatorTest& t) { t.field.focusedElement = "field-2"; },
       "The field that had keyboard focus when you let go of the hotkey is gone or no longer focused.",
       "hello world and more"},
      {"typing the final fails",
       [](DictationCoordinatorTest& t) {
         t.field.insertFails = InjectionError::unsupportedElement;
         t.field.keystrokesFail = InjectionError::keyboardEventCreationFailed;
       },
       "Injection failed: The keystrokes could not be sent.", "hello world and more"},
      {"the transcription fails",
       [](DictationCoordinatorTest& t) {
         t.engine.transcripts.clear();
         t.engine.transcripts.push_back(unexpected(TranscriptionError::decodingFailed("bad window")));
       },
       "Transcription failed: bad window.", "warm up"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(PermissionStatus::granted, StreamingMode::liveReplace);
    dictate("warm up");  // loads the model
    field.reset();
    model().setLastEmittedText("earlier");
    pressWithFirstPartialTyped();
    ASSERT_EQ(field.field, "hello ");
    release();
    c.afterRelease(*this);
    settle();
    EXPECT_EQ(field.field, "hello ");
    const bool whole = c.transcript == "hello world and more";
    EXPECT_EQ(model().dictationState(),
              DictationState::error(c.reason + " Only the start of the text was typed, \"hello\"" +
                                    (whole ? ": copy the whole text from the Quendrix popover." : ".")));
    EXPECT_EQ(model().lastEmittedText(), "hello ");
    EXPECT_EQ(model().lastTranscript(), c.transcript);
    field.focusedElement = "field-1";
  }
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

}  // namespace
}  // namespace quendrix
