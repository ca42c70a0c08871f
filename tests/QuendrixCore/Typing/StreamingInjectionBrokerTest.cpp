#include "QuendrixCore/Typing/StreamingInjectionBroker.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <ostream>

#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "RecordingBackend.h"
#include "TempDir.h"

namespace quendrix {

inline void PrintTo(PartialOutcome::Kind kind, std::ostream* out) {
  static constexpr const char* kNames[] = {"injected", "skippedNoChange", "skippedDebounced",
                                           "skippedFocusChanged", "skippedUnreadable", "heldFocusHidden"};
  *out << kNames[static_cast<int>(kind)];
}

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

  // What becomes of `partial` at `ms` with the focus at `identity`, whose
  // field can be read or not; none when the call fails.
  std::optional<Kind> partialWith(std::string identity, bool readable, std::string_view partial, int ms) {
    backend.focusedElement = std::move(identity);
    backend.readable = readable;
    auto outcome = broker.handlePartial(partial, at(ms));
    if (!outcome) return std::nullopt;
    return outcome->kind;
  }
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

// A keyboard grab (a grabbed hotkey's press, a desktop running a key
// binding's command) takes the focus from the field for its own time without
// moving it: the element is hidden, only its window is known, and its text
// cannot be read. A partial that comes then is held, and typing goes on from
// what the field shows once the same element shows again; another element or
// another window ends live typing, and the final text goes in whole where the
// caret is.
TEST(StreamingInjectionBroker, AKeyboardGrabBetweenPartialsHoldsThemUntilTheFieldShowsAgain) {
  struct Case {
    const char* name;
    std::string during;  // the focus identity while the grab holds (or after the move)
    bool readableDuring;
    Kind outcomeDuring;
    std::string after;  // the identity at the next partial
    Kind outcomeAfter;
    std::string fieldAfterFinal;
  };
  const std::string field = "x11:0x1|field";
  const Case cases[] = {
      {"a grab hides the element", "x11:0x1", false, Kind::heldFocusHidden, field, Kind::injected,
       "Note: Dear madam, thanks for all."},
      {"another element of the window", "x11:0x1|search", true, Kind::skippedFocusChanged, "x11:0x1|search",
       Kind::skippedFocusChanged, "Note: Dear sir, thank Dear madam, thanks for all."},
      {"another window", "x11:0x2", false, Kind::skippedFocusChanged, "x11:0x2|field",
       Kind::skippedFocusChanged, "Note: Dear sir, thank Dear madam, thanks for all."},
      {"the same element name in another window", "x11:0x2|field", true, Kind::skippedFocusChanged,
       "x11:0x2|field", Kind::skippedFocusChanged, "Note: Dear sir, thank Dear madam, thanks for all."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveField live("Note: ");
    auto& [backend, injector, broker] = live;
    backend.focusedElement = field;
    ASSERT_TRUE(broker.handlePartial("Dear sir, thank you", at(0)));
    ASSERT_EQ(backend.field, "Note: Dear sir, thank ");

    backend.calls.clear();
    EXPECT_EQ(live.partialWith(c.during, c.readableDuring, "Dear madam, thank you", 500), c.outcomeDuring);
    EXPECT_EQ(backend.edits(), Calls{});
    EXPECT_EQ(live.partialWith(c.after, true, "Dear madam, thanks for all", 1000), c.outcomeAfter);
    if (c.outcomeAfter == Kind::injected) {
      EXPECT_EQ(backend.field, "Note: Dear madam, thanks for ");
    }

    ASSERT_TRUE(broker.commitFinal("Dear madam, thanks for all."));
    EXPECT_EQ(backend.field, c.fieldAfterFinal);
  }
}

// While the grab hides the element typed into, a commit or a discard would
// press keys nobody can see land: it fails, nothing is typed or erased, and
// what was typed is kept, so that the same call corrects it once the element
// shows again.
TEST(StreamingInjectionBroker, CommitAndDiscardTypeNothingWhileTheFieldIsHidden) {
  struct Case {
    const char* name;
    std::function<bool(StreamingInjectionBroker&)> call;
    std::string fieldAfter;  // once the element shows again
  };
  const Case cases[] = {
      {"commit", [](StreamingInjectionBroker& b) { return static_cast<bool>(b.commitFinal("The quick brown.")); },
       "Note: The quick brown."},
      {"discard", [](StreamingInjectionBroker& b) { return static_cast<bool>(b.discardInjectedPartial()); },
       "Note: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveField live("Note: ");
    auto& [backend, injector, broker] = live;
    backend.focusedElement = "x11:0x1|field";
    ASSERT_TRUE(broker.handlePartial("the quack brown", at(0)));
    backend.focusedElement = "x11:0x1";
    backend.readable = false;
    backend.calls.clear();
    EXPECT_FALSE(c.call(broker));
    EXPECT_EQ(backend.edits(), Calls{});
    EXPECT_EQ(backend.field, "Note: the quack ");
    EXPECT_EQ(broker.lastInjectedPartial(), "the quack ");

    backend.focusedElement = "x11:0x1|field";
    backend.readable = true;
    EXPECT_TRUE(c.call(broker));
    EXPECT_EQ(backend.field, c.fieldAfter);
  }
}

// The first partial may come while a grab hides the element: the field
// cannot be read then, only its window is known. Live typing starts when an
// element of that window shows; a field of another window, or an element
// that was found and cannot be read (a terminal), gets the final text alone.
TEST(StreamingInjectionBroker, AFirstPartialWhileAGrabHidesTheFieldWaitsForIt) {
  struct Case {
    const char* name;
    std::string first;  // the identity at the first two partials, whose field cannot be read
    std::string then;   // the identity at the third, whose field can
    Kind outcome;       // of the third partial
  };
  const Case cases[] = {
      {"the element of that window shows", "x11:0x1", "x11:0x1|field", Kind::injected},
      {"an element of another window shows", "x11:0x1", "x11:0x2|field", Kind::skippedUnreadable},
      {"the element was found and cannot be read", "x11:0x1|terminal", "x11:0x1|field", Kind::skippedUnreadable},
      {"nothing could be told", "", "x11:0x1|field", Kind::skippedUnreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveField live("Note: ");
    auto& [backend, injector, broker] = live;
    for (const auto& [partial, ms] : {std::pair{"the quack brown", 0}, std::pair{"the quick brown fox", 300}}) {
      EXPECT_EQ(live.partialWith(c.first, false, partial, ms), Kind::skippedUnreadable);
    }
    EXPECT_EQ(backend.edits(), Calls{});
    EXPECT_EQ(live.partialWith(c.then, true, "the quick brown fox jumps", 600), c.outcome);
    EXPECT_EQ(backend.field, c.outcome == Kind::injected ? "Note: the quick brown fox " : "Note: ");
    ASSERT_TRUE(broker.commitFinal("The quick brown fox jumps."));
    EXPECT_EQ(backend.field, "Note: The quick brown fox jumps.");
  }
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
