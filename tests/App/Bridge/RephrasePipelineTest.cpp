// The rephrase pipeline over substitute providers and a simulated field: what
// is sent, what is typed back, each failure text, and the guards that keep it
// from erasing text that is not the last dictation.

#include "App/Bridge/RephrasePipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "AppTestDoubles.h"
#include "ManualExecutor.h"
#include "App/State/DictationCoordinator.h"
#include "State/ScriptedAudioCapture.h"
#include "State/ScriptedTranscriptionEngine.h"
#include "State/SimulatedFieldBackend.h"

namespace quendrix {

void PrintTo(const RephraseState& state, std::ostream* out) { *out << state.label(); }
void PrintTo(const DictationState& state, std::ostream* out) { *out << state.label(); }

namespace {

using testing::ManualExecutor;
using testing::SimulatedFieldBackend;

// What the substitute provider answers, and what it was asked.
struct ProviderScript {
  std::vector<std::string> pieces;
  Expected<void, LLMProviderError> end;
  std::vector<RephraseRequest> requests;
  std::vector<std::string> keys;
  std::vector<LLMProviderID> made;
};

class SubstituteProvider final : public LLMProvider {
 public:
  SubstituteProvider(Executor& consumer, LLMProviderID id, ProviderScript& script)
      : consumer_(consumer), id_(id), script_(script) {}
  LLMProviderID id() const override { return id_; }
  LLMTask rephrase(const RephraseRequest& request, const std::string& apiKey,
                   LLMStreamCallbacks callbacks) const override {
    script_.requests.push_back(request);
    script_.keys.push_back(apiKey);
    return LLMTask::start(consumer_, [pieces = script_.pieces, end = script_.end, callbacks](
                                         std::stop_token, const LLMTask::Post& post) {
      for (const auto& piece : pieces) post([callbacks, piece] { callbacks.onPiece(piece); });
      post([callbacks, end] { callbacks.onEnd(end); });
    });
  }
  LLMTask testConnection(const std::string&, std::function<void(Expected<int, LLMProviderError>)>) const override {
    return {};
  }

 private:
  Executor& consumer_;
  LLMProviderID id_;
  ProviderScript& script_;
};

class RephrasePipelineTest : public ::testing::Test {
 public:
  RephrasePipelineTest() {
    AppViewModel& model = state.make();
    model.storeAPIKey("good-key", LLMProviderID::groq);
    state.settleKeys();
    pipeline = std::make_unique<RephrasePipeline>(model, injector, [this](LLMProviderID id) {
      script.made.push_back(id);
      if (onRequest) onRequest();  // the user acts while the answer is on its way
      return std::make_unique<SubstituteProvider>(main, id, script);
    });
  }
  AppViewModel& model() { return *state.viewModel; }

  // Types `last` as if a dictation had, then runs one rephrase to its end.
  void rephraseAfter(const std::string& last) {
    field.reset("Say" + last);
    model().setLastEmittedText(last);
    run();
  }
  void run() {
    bool ended = false;
    pipeline->rephraseLast([&] { ended = true; });
    ASSERT_TRUE(main.runUntil([&] { return ended; }));
  }

  ManualExecutor main;
  testing::AppStateFixture state{main};
  SimulatedFieldBackend field;
  TextInjector injector{TypingConfiguration{0, true}, field};
  ProviderScript script;
  std::function<void()> onRequest;
  std::unique_ptr<RephrasePipeline> pipeline;
};

TEST_F(RephrasePipelineTest, TheTrimmedAnswerReplacesTheLastTextAfterTheStreamEnds) {
  script.pieces = {"  Hello", " there", "\n"};
  rephraseAfter(" hi ");
  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.requests[0].originalText, " hi ");  // untrimmed
  EXPECT_EQ(script.requests[0].systemPrompt, std::string(defaultRephrasePrompt));
  EXPECT_EQ(script.requests[0].modelOverride, "llama-3.3-70b-versatile");
  EXPECT_EQ(script.keys, (std::vector<std::string>{"good-key"}));
  EXPECT_THAT(field.calls, ::testing::Contains("backspace 4"));
  EXPECT_EQ(field.field, "SayHello there");
  EXPECT_EQ(model().lastEmittedText(), "Hello there");
  EXPECT_EQ(model().rephraseState(), RephraseState::idle());
}

// A keyring daemon that hangs must not freeze the program: the key is read
// away from the main thread.
TEST_F(RephrasePipelineTest, TheKeyIsReadAwayFromTheMainThread) {
  state.keys.forgetCalls();
  script.pieces = {"x"};
  rephraseAfter("hi");
  EXPECT_EQ(script.keys, (std::vector<std::string>{"good-key"}));
  EXPECT_EQ(state.keys.callsOnMainThread(), 0);
}

TEST_F(RephrasePipelineTest, AProfilePromptEvenEmptyIsSentInsteadOfTheDefault) {
  Profile profile = model().currentProfile();
  profile.rephrasePrompt = "";
  ASSERT_TRUE(model().profileStore().update(profile));
  model().reloadFromProfileStore();
  RephraseSettings settings;
  settings.groqModel = "";
  model().setRephraseSettings(settings);
  script.pieces = {"x"};
  rephraseAfter("hi");
  ASSERT_EQ(script.requests.size(), 1u);
  EXPECT_EQ(script.requests[0].systemPrompt, "");
  EXPECT_EQ(script.requests[0].modelOverride, "llama-3.3-70b-versatile");  // the provider's default model
}

TEST_F(RephrasePipelineTest, OutcomesTable) {
  struct Case {
    const char* name;
    std::function<void(RephrasePipelineTest&)> arrange;
    std::string last;
    RephraseState state;
    std::string fieldAfter;
    bool requested;
  };
  const std::string previousError = "Rephrase error shown before";
  const Case cases[] = {
      {"blank last text: nothing at all", [](auto&) {}, "  \n", RephraseState::error(previousError), "Say  \n",
       false},
      {"no key: the missing-key text, no request",
       [](RephrasePipelineTest& t) {
         t.model().deleteAPIKey(LLMProviderID::groq);
         t.state.settleKeys();
       }, "hi",
       RephraseState::error("Add an API key for your provider in Settings \u2192 Rephrase."), "Sayhi", false},
      {"a keyring that does not answer: said so, no request",
       [](RephrasePipelineTest& t) {
         t.state.keys.readFailure = KeychainError{KeychainError::Kind::notAnswering, 0, "no answer within 5 s"};
       },
       "hi", RephraseState::error(rephraseText::keyringNotAnswering), "Sayhi", false},
      {"a locked keyring: the missing-key text, no request",
       [](RephrasePipelineTest& t) { t.state.keys.readFailure = KeychainError{KeychainError::Kind::locked, 0, {}}; },
       "hi", RephraseState::error("Add an API key for your provider in Settings \u2192 Rephrase."), "Sayhi", false},
      {"whitespace answer: idle, field untouched", [](RephrasePipelineTest& t) { t.script.pieces = {" ", "\n"}; },
       "hi", RephraseState::idle(), "Sayhi", true},
      {"refused key: its text, field untouched",
       [](RephrasePipelineTest& t) { t.script.end = unexpected(LLMProviderError::invalidAPIKey()); }, "hi",
       RephraseState::error(LLMProviderError::invalidAPIKey().userFacingMessage()), "Sayhi", true},
      {"an answer cut short is dropped",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hel"};
         t.script.end = unexpected(LLMProviderError::network("reset"));
       },
       "hi", RephraseState::error(LLMProviderError::network("reset").userFacingMessage()), "Sayhi", true},
      {"typing back fails",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hello"};
         t.field.backspacesFail = InjectionError::keyboardEventCreationFailed;
       },
       "hi", RephraseState::error("Rephrase typed-back failed: keyboardEventCreationFailed"), "Sayhi", true},
      {"focus moved to another element: nothing erased",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hello"};
         t.field.focusedElement = "field-1";
         t.onRequest = [&t] { t.field.focusedElement = "field-2"; };
       },
       "hi", RephraseState::error(rephraseText::focusMoved), "Sayhi", true},
      {"focus unknown when the run started: nothing erased, said so",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hello"};
         t.field.focusedElement = "";
         t.onRequest = [&t] { t.field.focusedElement = "field-2"; };
       },
       "hi", RephraseState::error(rephraseText::focusUnknown), "Sayhi", true},
      {"focus unknown when the answer came: nothing erased, said so",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hello"};
         t.onRequest = [&t] { t.field.focusedElement = ""; };
       },
       "hi", RephraseState::error(rephraseText::focusUnknown), "Sayhi", true},
      {"the field no longer ends with the last text: nothing erased",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hello"};
         t.onRequest = [&t] { t.field.field += " and more"; };
       },
       "hi", RephraseState::error(rephraseText::textChanged), "Sayhi and more", true},
      {"a dictation started while the answer was on its way: dropped, its live text kept",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hello"};
         t.field.readable = false;  // a terminal: nothing tells the old text from the new
         t.onRequest = [&t] {
           t.model().setDictationState(DictationState::recording());
           t.field.field += " w";  // its first live partial
         };
       },
       "hi", RephraseState::error("A dictation started while rephrasing. The answer was dropped; nothing was replaced."),
       "Sayhi w", true},
      {"a dictation that started and ended while the answer was on its way: dropped",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hello"};
         t.field.readable = false;
         t.onRequest = [&t] {
           t.model().setDictationState(DictationState::recording());
           t.model().setDictationState(DictationState::transcribing());
           t.model().setDictationState(DictationState::error("No speech detected."));
         };
       },
       "hi", RephraseState::error("A dictation started while rephrasing. The answer was dropped; nothing was replaced."),
       "Sayhi", true},
      {"a field that cannot be read is trusted",
       [](RephrasePipelineTest& t) {
         t.script.pieces = {"Hello"};
         t.field.readable = false;
       },
       "hi", RephraseState::idle(), "SayHello", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script = ProviderScript{};
    onRequest = nullptr;
    field.reset("Say" + c.last);
    field.focusedElement = "field-1";
    field.readable = true;
    state.keys.readFailure.reset();
    model().storeAPIKey("good-key", LLMProviderID::groq);
    state.settleKeys();
    model().setRephraseState(RephraseState::error(previousError));
    model().setDictationState(DictationState::idle());
    model().setLastEmittedText(c.last);
    c.arrange(*this);
    bool ended = false;
    pipeline->rephraseLast([&] { ended = true; });

    ASSERT_TRUE(main.runUntil([&] { return ended; }));
    EXPECT_EQ(model().rephraseState(), c.state);
    EXPECT_EQ(field.field, c.fieldAfter);
    EXPECT_EQ(!script.requests.empty(), c.requested);
    // Only a replacement that was typed changes the last typed text.
    EXPECT_EQ(model().lastEmittedText(), c.fieldAfter == "SayHello" ? "Hello" : c.last);
  }
}

// A dictation still transcribing would type its text after the rephrase
// counted its backspaces, and in a field that cannot be read back they would
// erase it: the rephrase waits until no dictation records, transcribes or
// types, also when a later press has already ended with an error. While the
// earlier one transcribes, that is what the state says.
TEST_F(RephrasePipelineTest, NoRephraseWhileAnEarlierDictationIsStillTranscribing) {
  struct Case {
    const char* name;
    std::function<void(testing::ScriptedAudioCapture&)> second;  // the press after the release
  };
  const std::vector<float> speech(16000, 0.5f);
  const Case cases[] = {
      {"a short tap that hears nothing", [](testing::ScriptedAudioCapture&) {}},
      {"a press whose capture fails",
       [](testing::ScriptedAudioCapture& audio) {
         audio.failNextStart = AudioCaptureError::startFailed("Connection refused");
       }},
  };
  state.permissions.start();
  ASSERT_TRUE(main.runUntil([&] { return state.permissions.microphone() == PermissionStatus::granted; }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::ScriptedAudioCapture audio{main};
    testing::ScriptedTranscriptionEngine engine{main};
    DictationCoordinator coordinator(main, model(), audio, engine, injector, state.permissions,
                                     EnergyVAD(16000, 20, 0.0015f, 250), std::chrono::milliseconds(1));
    model().setStreamingMode(StreamingMode::off, model().activeProfileID());
    field.reset("first");
    field.readable = false;  // a terminal
    model().setLastEmittedText("first");
    model().setRephraseState(RephraseState::idle());
    script = ProviderScript{};
    script.pieces = {"First words, rephrased."};

    // A is released and transcribing.
    engine.holdTranscriptions = true;
    engine.transcripts.push_back(std::string(" alpha"));
    coordinator.hotkeyPressed(HotkeyName::pushToTalk);
    audio.append(speech);
    coordinator.hotkeyReleased(HotkeyName::pushToTalk);
    ASSERT_TRUE(main.runUntil([&] { return !engine.held.empty(); }));
    // B ends at once.
    c.second(audio);
    coordinator.hotkeyPressed(HotkeyName::pushToTalk);
    coordinator.hotkeyReleased(HotkeyName::pushToTalk);
    main.runUntilIdle();
    EXPECT_EQ(model().dictationState(), DictationState::transcribing());

    run();
    EXPECT_TRUE(script.made.empty());
    engine.release();
    ASSERT_TRUE(main.runUntil([&] { return !coordinator.isBusy(); }));
    EXPECT_EQ(field.field, "first alpha");
    EXPECT_TRUE(model().dictationState().isError());  // the newest press's outcome, once A is typed
    EXPECT_EQ(model().lastEmittedText(), " alpha");
  }
}

TEST_F(RephrasePipelineTest, IgnoredWhileOneRunsOrADictationIsUnderWay) {
  script.pieces = {"Hello"};
  field.reset("Sayhi");
  model().setLastEmittedText("hi");
  bool firstEnded = false;
  pipeline->rephraseLast([&] { firstEnded = true; });
  bool secondEnded = false;
  pipeline->rephraseLast([&] { secondEnded = true; });
  EXPECT_TRUE(secondEnded);  // refused at once
  ASSERT_TRUE(main.runUntil([&] { return firstEnded; }));
  EXPECT_EQ(script.made.size(), 1u);
  EXPECT_EQ(field.field, "SayHello");

  for (auto busy : {DictationState::recording(), DictationState::transcribing()}) {
    model().setDictationState(busy);
    run();
    EXPECT_EQ(script.made.size(), 1u);
  }

  // A dictation that starts while the key is being read wins too: nothing is
  // sent, and the rephrase says why.
  model().setDictationState(DictationState::idle());
  model().setRephraseState(RephraseState::idle());
  bool ended = false;
  pipeline->rephraseLast([&] { ended = true; });
  model().setDictationState(DictationState::recording());
  ASSERT_TRUE(main.runUntil([&] { return ended; }));
  EXPECT_EQ(script.made.size(), 1u);
  EXPECT_EQ(model().rephraseState(), RephraseState::error(rephraseText::dictationStarted));
}

}  // namespace
}  // namespace quendrix
