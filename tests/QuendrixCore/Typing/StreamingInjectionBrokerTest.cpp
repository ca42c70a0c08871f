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

// A broker typing live into a recorded field that holds `before`.
struct LiveField {
  explicit LiveField(std::string before) { backend.field = std::move(before); }
  RecordingBackend backend;
  TextInjector injector{{0.001, true}, backend};
  StreamingInjectionBroker broker{injector, 0.2};
};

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
// the new one or a part of either, or the new one without a character the
// application dropped; the discard erases what the field shows after the
// text it held before the dictation when it is such a remnant, and nothing
// at all (failing) when it is not or cannot be read.
TEST(StreamingInjectionBroker, DiscardAfterAFailedCorrectionErasesWhatTheFieldShows) {
  struct Case {
    const char* name;
    std::optional<std::string> shown;  // the field before its caret at the discard
    const char* erased;                // the backspaces pressed, as the backend records them
    bool discarded;
  };
  const Case cases[] = {
      {"nothing of the correction arrived", "Dear Sir, hello world ", "backspace 13", true},
      {"all of it arrived", "Dear Sir, hello there friend ", "backspace 20", true},
      {"it stopped half-way", "Dear Sir, hello th", "backspace 9", true},
      {"the backspaces stopped", "Dear Sir, hello wo", "backspace 9", true},
      {"the backspaces stopped, then keys went in", "Dear Sir, hello wothere ", "backspace 15", true},
      {"a character was dropped", "Dear Sir, hello thre friend ", "backspace 19", true},
      {"the user's text was erased", "Dear Si", "", false},
      {"text that was not typed here", "Dear Sir, hello world! ", "", false},
      {"the field cannot be read", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveField live("Dear Sir,");
    auto& [backend, injector, broker] = live;
    ASSERT_TRUE(broker.handlePartial(" hello world and", at(0)));
    backend.keystrokesFail = InjectionError::keyboardEventCreationFailed;
    EXPECT_FALSE(broker.handlePartial(" hello there friend and", at(500)));
    backend.keystrokesFail.reset();
    backend.readable = c.shown.has_value();
    backend.field = c.shown.value_or("");
    backend.calls.clear();
    EXPECT_EQ(static_cast<bool>(broker.discardInjectedPartial()), c.discarded);
    const Calls erased = std::string(c.erased).empty() ? Calls{} : Calls{c.erased};
    EXPECT_EQ(backend.edits(), erased);
    if (c.discarded) {
      EXPECT_EQ(backend.field, "Dear Sir,");
      EXPECT_EQ(broker.lastInjectedPartial(), "");
    }
  }
}

// A first partial that failed (a key the application dropped) left part of
// itself in the field: the discard erases that part, and the final text is
// typed whole after the text that was there.
TEST(StreamingInjectionBroker, DiscardAfterAFailedFirstPartialErasesWhatArrived) {
  LiveField live("Note: ");
  auto& [backend, injector, broker] = live;
  backend.keystrokesFail = InjectionError::keyboardEventCreationFailed;
  EXPECT_FALSE(broker.handlePartial("the quack \U0001F600 x", at(0)));
  backend.keystrokesFail.reset();
  backend.field = "Note: the quack  ";  // the emoji did not arrive
  ASSERT_TRUE(broker.discardInjectedPartial());
  EXPECT_EQ(backend.field, "Note: ");
}

// Where the field cannot be read back, no partial is typed (a correction
// would be blind) and the final text goes in whole, with no BackSpace.
TEST(StreamingInjectionBroker, AFieldThatCannotBeReadGetsTheFinalTextAlone) {
  RecordingBackend backend;
  backend.readable = false;
  TextInjector injector({0.001, true}, backend);
  StreamingInjectionBroker broker(injector, 0.2);
  int runs = 0;
  broker.setPreFirstInjectAction([&]() -> Expected<void, InjectionError> {
    ++runs;
    return {};
  });
  for (const auto& [partial, ms] : {std::pair{"the quack brown", 0}, std::pair{"the quick brown fox", 300}}) {
    auto outcome = broker.handlePartial(partial, at(ms));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->kind, Kind::skippedUnreadable);
  }
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(broker.commitFinal("The quick brown fox."), (FinalOutcome{"", "The quick brown fox."}));
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(backend.edits(), (Calls{"keys [The quick brown fox.]"}));
  ASSERT_TRUE(broker.discardInjectedPartial());
  EXPECT_EQ(backend.edits(), (Calls{"keys [The quick brown fox.]"}));
}

// The field is checked before each correction and after the final text:
// text that appeared in it meanwhile is never erased, and a final text the
// field does not show is not reported as typed.
TEST(StreamingInjectionBroker, CorrectsOnlyFromWhatTheFieldShows) {
  LiveField live("Note: ");
  auto& [backend, injector, broker] = live;
  ASSERT_TRUE(broker.handlePartial("the quack brown", at(0)));
  backend.field += "x";  // the user typed
  backend.calls.clear();
  EXPECT_EQ(broker.handlePartial("the quick brown fox", at(300)), unexpected(InjectionError::keyboardEventCreationFailed));
  EXPECT_EQ(broker.commitFinal("The quick brown fox."), unexpected(InjectionError::keyboardEventCreationFailed));
  EXPECT_EQ(backend.edits(), Calls{});
  EXPECT_EQ(backend.field, "Note: the quack x");

  // The application lost BackSpaces: the commit types, then says the field
  // does not show the final text.
  LiveField lossy("Note: ");
  ASSERT_TRUE(lossy.broker.handlePartial("the quack brown", at(0)));
  lossy.backend.backspacesLost = 2;
  EXPECT_EQ(lossy.broker.commitFinal("the quick."), unexpected(InjectionError::keyboardEventCreationFailed));
  EXPECT_EQ(lossy.backend.field, "Note: the quacick.");
}

// A partial and its final text that differ only by form (a decomposed
// accent) leave the final text, typed in one form; the erasing counts
// characters.
TEST(StreamingInjectionBroker, TypesOneNormalForm) {
  LiveField live("Note: ");
  auto& [backend, injector, broker] = live;
  ASSERT_TRUE(broker.handlePartial("the cafe\u0301 was", at(0)));
  EXPECT_EQ(backend.field, "Note: the caf\u00e9 ");
  EXPECT_EQ(broker.commitFinal("The cafe\u0301."), (FinalOutcome{"the caf\u00e9 ", "The caf\u00e9."}));
  EXPECT_EQ(backend.field, "Note: The caf\u00e9.");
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
