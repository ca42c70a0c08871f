#include "QuendrixCore/Typing/StreamingInjectionBroker.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "RecordingBackend.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::RecordingBackend;
using Calls = std::vector<std::string>;
using Kind = PartialOutcome::Kind;
using std::chrono::milliseconds;

StreamingInjectionBroker::Clock::time_point at(int ms) {
  return StreamingInjectionBroker::Clock::time_point{} + std::chrono::hours(1) + milliseconds(ms);
}

TEST(StreamingInjectionBroker, TrimsToTheLastWordBoundary) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"hello", ""},
      {"hello ", "hello"},
      {"hello world", "hello "},
      {"hello world ", "hello "},
      {"hello  world", "hello  "},
      {"   ", ""},
      {"one\ttwo", "one\t"},
      {"line\nnext", "line\n"},
      {"caf\u00e9 na\u00efve", "caf\u00e9 "},
      {"hello\u00a0world", "hello\u00a0"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(StreamingInjectionBroker::trimToLastWordBoundary(input), expected) << '"' << input << '"';
  }
}

// One partial of a live dictation and what it should do.
struct Step {
  std::string partial;
  int atMs;
  Kind outcome;
  Calls edits;
};

struct Scenario {
  const char* name;
  std::vector<Step> steps;
};

TEST(StreamingInjectionBroker, TypesSettledPartialsAndCorrectsThem) {
  const Scenario scenarios[] = {
      {"growing sentence",
       {{"hello wor", 0, Kind::injected, {"keys [hello ]"}},
        {"hello world", 300, Kind::skippedNoChange, {}},
        {"hello world and", 600, Kind::injected, {"keys [world ]"}}}},
      {"a single unfinished word types nothing", {{"hello", 0, Kind::skippedNoChange, {}}}},
      {"debounce is measured from the last typing",
       {{"hello world", 0, Kind::injected, {"keys [hello ]"}},
        {"hello there now", 150, Kind::skippedDebounced, {}},
        {"hello there now", 199, Kind::skippedDebounced, {}},
        {"hello there now", 200, Kind::injected, {"keys [there ]"}}}},
      {"unchanged beats debounce",
       {{"one two", 0, Kind::injected, {"keys [one ]"}}, {"one three", 10, Kind::skippedNoChange, {}}}},
      {"revised word is erased by characters",
       {{"I scream you", 0, Kind::injected, {"keys [I scream ]"}},
        {"ice cream you", 250, Kind::injected, {"backspace 9", "keys [ice cream ]"}}}},
      {"falling back to one word erases everything",
       {{"hello world", 0, Kind::injected, {"keys [hello ]"}}, {"hello", 400, Kind::injected, {"backspace 6"}}}},
      {"emoji and accents count as one character each",
       {{"caf\u00e9 \U0001F44D\U0001F3FD ok", 0, Kind::injected, {"keys [caf\u00e9 \U0001F44D\U0001F3FD ]"}},
        {"cafe\u0301 ok yes", 200, Kind::injected, {"backspace 2", "keys [ok ]"}}}},
  };
  for (const auto& s : scenarios) {
    SCOPED_TRACE(s.name);
    RecordingBackend backend;
    TextInjector injector({0.001, true}, backend);
    StreamingInjectionBroker broker(injector, 0.2);
    for (const auto& step : s.steps) {
      SCOPED_TRACE(step.partial + " at " + std::to_string(step.atMs));
      backend.calls.clear();
      auto outcome = broker.handlePartial(step.partial, at(step.atMs));
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->kind, step.outcome);
      EXPECT_EQ(backend.edits(), step.edits);
      if (step.outcome == Kind::injected) {
        EXPECT_EQ(outcome->text, broker.lastInjectedPartial());
      }
    }
  }
}

TEST(StreamingInjectionBroker, PreFirstInjectActionRunsOnceJustBeforeTheFirstText) {
  RecordingBackend backend;
  TextInjector injector({0.001, true}, backend);
  StreamingInjectionBroker broker(injector, 0.2);
  int runs = 0;
  broker.setPreFirstInjectAction([&]() -> Expected<void, InjectionError> {
    ++runs;
    return injector.clearFocusedField();
  });
  ASSERT_TRUE(broker.handlePartial("hel", at(0)));
  EXPECT_EQ(runs, 0);
  ASSERT_TRUE(broker.handlePartial("hello world", at(100)));
  ASSERT_TRUE(broker.handlePartial("hello world again", at(400)));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(backend.edits(), (Calls{"clear", "keys [hello ]", "keys [world ]"}));
  EXPECT_FALSE(broker.preFirstInjectAction());

  // Through the commit when no partial was typed.
  RecordingBackend backend2;
  TextInjector injector2({0.001, true}, backend2);
  StreamingInjectionBroker commitFirst(injector2, 0.2);
  commitFirst.setPreFirstInjectAction([&]() -> Expected<void, InjectionError> { return injector2.clearFocusedField(); });
  ASSERT_TRUE(commitFirst.commitFinal("done."));
  EXPECT_EQ(backend2.edits(), (Calls{"clear", "keys [done.]"}));
}

TEST(StreamingInjectionBroker, AFailingPreFirstActionIsSpentAndTypesNothing) {
  RecordingBackend backend;
  TextInjector injector({0.001, true}, backend);
  StreamingInjectionBroker broker(injector, 0.2);
  int runs = 0;
  broker.setPreFirstInjectAction([&]() -> Expected<void, InjectionError> {
    ++runs;
    return unexpected(InjectionError::unsupportedElement);
  });
  EXPECT_EQ(broker.handlePartial("hello world", at(0)), unexpected(InjectionError::unsupportedElement));
  EXPECT_EQ(broker.lastInjectedPartial(), "");
  ASSERT_TRUE(broker.handlePartial("hello world", at(10)));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(backend.edits(), (Calls{"keys [hello ]"}));
}

TEST(StreamingInjectionBroker, CommitDiscardAndReset) {
  RecordingBackend backend;
  TextInjector injector({0.001, true}, backend);
  StreamingInjectionBroker broker(injector, 0.2);

  ASSERT_TRUE(broker.handlePartial("hello wor", at(0)));
  backend.calls.clear();
  EXPECT_EQ(broker.commitFinal("hello world."), (FinalOutcome{"hello ", "hello world."}));
  EXPECT_EQ(backend.edits(), (Calls{"keys [world.]"}));
  EXPECT_EQ(broker.lastInjectedPartial(), "");
  EXPECT_FALSE(broker.lastInjectedAt());

  // Two empty texts spend no action but still go through the injector.
  int runs = 0;
  broker.setPreFirstInjectAction([&]() -> Expected<void, InjectionError> { ++runs; return {}; });
  backend.calls.clear();
  EXPECT_EQ(broker.commitFinal(""), (FinalOutcome{"", ""}));
  EXPECT_EQ(backend.calls, (Calls{"trust", "collapse"}));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(broker.preFirstInjectAction());
  broker.setPreFirstInjectAction(std::nullopt);

  // Discard erases what was typed; with nothing typed it presses nothing.
  ASSERT_TRUE(broker.handlePartial("one two three", at(1000)));
  backend.calls.clear();
  ASSERT_TRUE(broker.discardInjectedPartial());
  ASSERT_TRUE(broker.discardInjectedPartial());
  EXPECT_EQ(backend.edits(), (Calls{"backspace 8"}));

  // Reset leaves the text on screen: the commit then types the whole final.
  ASSERT_TRUE(broker.handlePartial("one two three", at(2000)));
  broker.reset();
  backend.calls.clear();
  ASSERT_TRUE(broker.commitFinal("one two three."));
  EXPECT_EQ(backend.edits(), (Calls{"keys [one two three.]"}));
}

TEST(StreamingInjectionBroker, AFailedCorrectionKeepsWhatWasRecorded) {
  RecordingBackend backend;
  TextInjector injector({0.001, true}, backend);
  StreamingInjectionBroker broker(injector, 0.2);
  ASSERT_TRUE(broker.handlePartial("hello world", at(0)));
  backend.backspacesFail = InjectionError::keyboardEventCreationFailed;
  EXPECT_FALSE(broker.handlePartial("help me now", at(500)));
  EXPECT_FALSE(broker.commitFinal("help"));
  EXPECT_FALSE(broker.discardInjectedPartial());
  EXPECT_EQ(broker.lastInjectedPartial(), "hello ");
  EXPECT_EQ(broker.lastInjectedAt(), at(0));
}

// After a correction that failed, the field may end with the old partial,
// the new one or a part of either; where it can be read, the discard erases
// only what it is seen to hold, and never the text before the dictation.
TEST(StreamingInjectionBroker, DiscardAfterAFailedCorrectionErasesWhatTheFieldShows) {
  struct Case {
    const char* name;
    std::optional<std::string> shown;  // the field before its caret at the discard
    const char* erased;                // the backspaces pressed, as the backend records them
  };
  const Case cases[] = {
      {"nothing of the correction arrived", "Dear Sir, hello world ", "backspace 13"},
      {"all of it arrived", "Dear Sir, hello there friend ", "backspace 20"},
      {"it stopped half-way", "Dear Sir, hello th", "backspace 9"},
      {"the backspaces stopped", "Dear Sir, hello wo", "backspace 9"},
      {"a character was dropped", "Dear Sir, hello  there ", ""},
      {"the field cannot be read", std::nullopt, "backspace 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend;
    TextInjector injector({0.001, true}, backend);
    StreamingInjectionBroker broker(injector, 0.2);
    ASSERT_TRUE(broker.handlePartial(" hello world and", at(0)));
    backend.keystrokesFail = InjectionError::keyboardEventCreationFailed;
    EXPECT_FALSE(broker.handlePartial(" hello there friend and", at(500)));
    backend.keystrokesFail.reset();
    backend.textBeforeCaret = c.shown;
    backend.calls.clear();
    ASSERT_TRUE(broker.discardInjectedPartial());
    const Calls erased = std::string(c.erased).empty() ? Calls{} : Calls{c.erased};
    EXPECT_EQ(backend.edits(), erased);
    EXPECT_EQ(broker.lastInjectedPartial(), "");
  }
}

TEST(StreamingInjectionBroker, StopsCorrectingWhenFocusMovesToAnotherElement) {
  RecordingBackend backend;
  TextInjector injector({0.001, true}, backend);
  StreamingInjectionBroker broker(injector, 0.2);
  ASSERT_TRUE(broker.handlePartial("dear sir", at(0)));
  backend.focusedElement = "field-2";
  backend.calls.clear();
  auto moved = broker.handlePartial("dear madam and", at(500));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->kind, Kind::skippedFocusChanged);
  auto later = broker.handlePartial("dear madam and more", at(1000));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->kind, Kind::skippedFocusChanged);
  // Nothing is erased in the other element; the final text lands whole at its caret.
  ASSERT_TRUE(broker.discardInjectedPartial());
  ASSERT_TRUE(broker.commitFinal("Dear madam."));
  EXPECT_EQ(backend.edits(), (Calls{"keys [Dear madam.]"}));

  // Commit right after the move, without a partial in between.
  RecordingBackend backend2;
  TextInjector injector2({0.001, true}, backend2);
  StreamingInjectionBroker broker2(injector2, 0.2);
  ASSERT_TRUE(broker2.handlePartial("dear sir", at(0)));
  backend2.focusedElement = "field-2";
  backend2.calls.clear();
  EXPECT_EQ(broker2.commitFinal("Dear sir."), (FinalOutcome{"dear ", "Dear sir."}));
  EXPECT_EQ(backend2.edits(), (Calls{"keys [Dear sir.]"}));

  // An element that cannot be told apart counts as unchanged.
  backend2.focusedElement = "";
  ASSERT_TRUE(broker2.handlePartial("one two", at(5000)));
  ASSERT_TRUE(broker2.handlePartial("one three four", at(6000)));
  EXPECT_EQ(broker2.lastInjectedPartial(), "one three ");
}

TEST(StreamingInjectionBroker, TracesItsDecisions) {
  testing::TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  resetDiagnosticLogPathForTesting();
  DictationAXLog::setEnabled(true);
  RecordingBackend backend;
  TextInjector injector({0.001, true}, backend);
  StreamingInjectionBroker broker(injector, 0.2);
  ASSERT_TRUE(broker.handlePartial("hello world", at(0)));
  ASSERT_TRUE(broker.handlePartial("hello there now", at(150)));
  ASSERT_TRUE(broker.commitFinal("hello there."));
  DictationAXLog::setEnabled(false);
  auto text = readWholeFile(*diagnosticLogPath());
  resetDiagnosticLogPathForTesting();
  ASSERT_TRUE(text);
  for (const char* line : {
           " [AX] broker.handlePartial raw=\"hello world\"(11c/11u16) trimmed=\"hello \"(6c/6u16) "
           "lastInjectedPartial=\"\"(0c/0u16)\n",
           " [AX] broker.handlePartial \u2192 injected text=\"hello \"(6c/6u16)\n",
           " [AX] broker.handlePartial \u2192 skippedDebounced elapsed=0.150s\n",
           " [AX] broker.commitFinal previous=\"hello \"(6c/6u16) final=\"hello there.\"(12c/12u16)\n",
       }) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace quendrix
