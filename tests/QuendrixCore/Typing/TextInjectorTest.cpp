#include "QuendrixCore/Typing/TextInjector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "QuendrixCore/Typing/UnicodeChunker.h"
#include "RecordingBackend.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::RecordingBackend;
using Calls = std::vector<std::string>;

TypingConfiguration config(bool preferAccessibility) { return {0.001, preferAccessibility}; }

struct InjectCase {
  const char* name;
  std::string text;
  bool preferAccessibility;
  bool trusted;
  std::optional<InjectionError> insertFails;
  std::optional<InjectionError> keystrokesFail;
  Calls calls;
  Expected<InjectionPath, InjectionError> result;
};

TEST(TextInjector, InjectChoosesThePathAndFallsBackOnlyForTheFocusErrors) {
  using E = InjectionError;
  const InjectCase cases[] = {
      {"empty text touches nothing", "", true, false, {}, {}, {}, InjectionPath::accessibility},
      {"untrusted", "hi", true, false, {}, {}, {"trust"}, unexpected(E::accessibilityNotPermitted)},
      {"accessibility insert", "hi", true, true, {}, {}, {"trust", "collapse", "insert hi"},
       InjectionPath::accessibility},
      {"no focused element types keys", "hi", true, true, E::noFocusedElement, {},
       {"trust", "collapse", "insert hi", "keys [hi]"}, InjectionPath::syntheticKeystrokes},
      {"unsupported element types keys", "hi", true, true, E::unsupportedElement, {},
       {"trust", "collapse", "insert hi", "keys [hi]"}, InjectionPath::syntheticKeystrokes},
      {"other insert errors propagate", "hi", true, true, E::keyboardEventCreationFailed, {},
       {"trust", "collapse", "insert hi"}, unexpected(E::keyboardEventCreationFailed)},
      {"keystrokes only", "hi", false, true, {}, {}, {"trust", "collapse", "keys [hi]"},
       InjectionPath::syntheticKeystrokes},
      {"keystroke failure propagates", "hi", false, true, {}, E::keyboardEventCreationFailed,
       {"trust", "collapse", "keys [hi]"}, unexpected(E::keyboardEventCreationFailed)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend;
    backend.trusted = c.trusted;
    backend.insertFails = c.insertFails;
    backend.keystrokesFail = c.keystrokesFail;
    TextInjector injector(config(c.preferAccessibility), backend);
    EXPECT_EQ(injector.inject(c.text), c.result);
    EXPECT_EQ(backend.calls, c.calls);
  }
}

struct CorrectionCase {
  const char* name;
  std::string previous;
  std::string replacement;
  Calls edits;
};

TEST(TextInjector, ReplaceLastPartialErasesOnlyAfterTheSharedPrefix) {
  const CorrectionCase cases[] = {
      {"extension", "hello wor", "hello world", {"keys [ld]"}},
      {"changed last word", "hello world ", "hello there", {"backspace 6", "keys [there]"}},
      {"same text", "hello", "hello", {}},
      {"to empty", "abc", "", {"backspace 3"}},
      {"from empty", "", "abc", {"keys [abc]"}},
      {"case matters", "Hello", "hello", {"backspace 5", "keys [hello]"}},
      {"skin-tone emoji is one character", "ok \U0001F44D\U0001F3FD", "ok", {"backspace 2"}},
      {"family emoji is one character",
       "a\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466", "a", {"backspace 1"}},
      {"combining accent matches its precomposed form", "cafe\u0301 x", "caf\u00e9 y", {"backspace 1", "keys [y]"}},
      {"letter with accent differs from bare letter", "cafe\u0301", "cafe", {"backspace 1", "keys [e]"}},
      {"long tail is chunked", "", std::string(45, 'x'),
       {"keys [" + std::string(20, 'x') + "] [" + std::string(20, 'x') + "] [xxxxx]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingBackend backend;
    TextInjector injector(config(true), backend);
    EXPECT_EQ(injector.replaceLastPartial(c.previous, c.replacement), InjectionPath::syntheticKeystrokes);
    EXPECT_EQ(backend.edits(), c.edits);
    EXPECT_EQ(backend.calls.at(0), "trust");
    EXPECT_EQ(backend.calls.at(1), "collapse");
  }
}

TEST(TextInjector, CorrectionsStopAtTheFirstFailure) {
  RecordingBackend backend;
  backend.backspacesFail = InjectionError::keyboardEventCreationFailed;
  TextInjector injector(config(true), backend);
  EXPECT_EQ(injector.replaceLastPartial("hello world", "hello there"),
            unexpected(InjectionError::keyboardEventCreationFailed));
  EXPECT_EQ(injector.eraseAndInject("abc", "xyz"), unexpected(InjectionError::keyboardEventCreationFailed));
  EXPECT_EQ(backend.edits(), (Calls{"backspace 5", "backspace 3"}));

  backend.trusted = false;
  backend.calls.clear();
  EXPECT_EQ(injector.replaceLastPartial("a", "b"), unexpected(InjectionError::accessibilityNotPermitted));
  EXPECT_EQ(injector.eraseAndInject("a", "b"), unexpected(InjectionError::accessibilityNotPermitted));
  EXPECT_EQ(injector.clearFocusedField(), unexpected(InjectionError::accessibilityNotPermitted));
  EXPECT_EQ(backend.calls, (Calls{"trust", "trust", "trust"}));
}

TEST(TextInjector, EraseAndInjectRetypesEverythingWithoutControlCharacters) {
  RecordingBackend backend;
  TextInjector injector({0.004, true}, backend);
  EXPECT_EQ(injector.eraseAndInject("hello", "hello world"), InjectionPath::syntheticKeystrokes);
  EXPECT_EQ(backend.edits(), (Calls{"backspace 5", "keys [hello world]"}));
  EXPECT_DOUBLE_EQ(backend.lastDelay, 0.004);

  // A language model's answer with a bell, NUL, escape and C1 NEL: only the
  // line feed and tab survive, and the earlier answer is counted the same way.
  backend.calls.clear();
  EXPECT_TRUE(injector.eraseAndInject("a\ab", std::string("x\0y\n\tz\x1b[2J\u0085", 12)));
  EXPECT_EQ(backend.edits(), (Calls{"backspace 2", "keys [xy\n\tz[2J]"}));
}

TEST(TextInjector, ClearFocusedFieldPassesTheBackendResult) {
  RecordingBackend backend;
  TextInjector injector(config(true), backend);
  EXPECT_TRUE(injector.clearFocusedField());
  backend.clearFails = InjectionError::unsupportedElement;
  EXPECT_EQ(injector.clearFocusedField(), unexpected(InjectionError::unsupportedElement));
  EXPECT_EQ(backend.edits(), (Calls{"clear", "clear"}));
}

struct ChunkCase {
  const char* name;
  std::string text;
  std::vector<std::string> chunks;
};

TEST(UnicodeChunker, ChunksHoldAtMostTwentyUnitsAndNeverSplitACharacter) {
  std::string tenEmoji;
  for (int i = 0; i < 10; ++i) tenEmoji += "\U0001F600";
  // A letter with 24 combining accents: 25 UTF-16 units in one character.
  std::string longCluster = "e";
  for (int i = 0; i < 24; ++i) longCluster += "\u0301";
  const ChunkCase cases[] = {
      {"empty", "", {}},
      {"45 letters", std::string(45, 'a'), {std::string(20, 'a'), std::string(20, 'a'), std::string(5, 'a')}},
      {"10 emoji fit", tenEmoji, {tenEmoji}},
      {"11 emoji", tenEmoji + "\U0001F600", {tenEmoji, "\U0001F600"}},
      {"oversized character stands alone", "a" + longCluster + "b", {"a", longCluster, "b"}},
      {"combining accent stays with its letter", std::string(19, 'a') + "e\u0301",
       {std::string(19, 'a'), "e\u0301"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UnicodeChunker::chunked(c.text, UnicodeChunker::maxChunkUnits), c.chunks);
  }
}

// The traces land in the debug log under a private data folder.
class TypingTraces : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
    resetDiagnosticLogPathForTesting();
    DictationAXLog::setEnabled(true);
  }
  void TearDown() override {
    DictationAXLog::setEnabled(false);
    resetDiagnosticLogPathForTesting();
  }
  std::string log() const {
    auto path = diagnosticLogPath();
    if (!path) return {};
    auto content = readWholeFile(*path);
    return content ? *content : std::string();
  }
  testing::TempDir dir_;
};

TEST_F(TypingTraces, InjectorWritesItsDecisions) {
  RecordingBackend backend;
  TextInjector injector(config(false), backend);
  ASSERT_TRUE(injector.inject("a\nb"));
  ASSERT_TRUE(injector.replaceLastPartial("hello world ", "hello there"));
  ASSERT_TRUE(injector.eraseAndInject("ab", "c"));
  backend.trusted = false;
  ASSERT_FALSE(injector.inject("x"));
  const std::string text = log();
  EXPECT_NE(text.find(" [AX] TextInjector.inject entry text=\"a\\nb\"(3c/3u16) preferAccessibility=false\n"),
            std::string::npos);
  EXPECT_NE(text.find(" [AX] TextInjector.replaceLastPartial previous=\"hello world \"(12c/12u16) "
                      "replacement=\"hello there\"(11c/11u16) commonPrefix=6g erase=6 type=5\n"),
            std::string::npos);
  EXPECT_NE(text.find(" [AX] TextInjector.eraseAndInject previous=\"ab\"(2c/2u16) replacement=\"c\"(1c/1u16) "
                      "erase=2 type=1 (full erase + retype \u2014 no shared-prefix optimisation)\n"),
            std::string::npos);
  EXPECT_NE(text.find(" [AX] TextInjector.inject \u2192 accessibilityNotPermitted\n"), std::string::npos);
}

}  // namespace
}  // namespace quendrix
