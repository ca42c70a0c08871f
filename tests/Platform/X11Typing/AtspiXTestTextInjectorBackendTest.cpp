// End-to-end typing into real text fields: a private Xvfb display, D-Bus
// session and AT-SPI bus, a GTK 3 window and a Qt 6 window of our own, each
// field read back through AT-SPI.

#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <iostream>
#include <memory>
#include <thread>

#include "AtspiProbe.h"
#include "ChildProcess.h"
#include "DesktopSession.h"
#include "KeyboardGroup.h"
#include "Patience.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/DictationAXLog.h"
#include "QuendrixCore/Typing/StreamingInjectionBroker.h"
#include "QuendrixCore/Typing/TextInjector.h"

namespace quendrix {
namespace {

using testing::AtspiProbe;
using testing::ChildProcess;
using testing::DesktopSession;
using testing::runCommand;
using testing::waitFor;

struct Target {
  std::string name;
  bool qt = false;
  std::unique_ptr<ChildProcess> process;
  std::string window;
  std::vector<_AtspiAccessible*> entries;
};

// One desktop for the whole program: the accessibility library connects to
// one bus per process.
class TypingDesktop : public ::testing::Environment {
 public:
  static inline DesktopSession* session = nullptr;
  static inline Target targets[2];
  static inline std::string failure;

  void SetUp() override {
    session = new DesktopSession(
        {.display = true, .sessionBus = true, .accessibility = true});
    if (!session->ok()) {
      failure = session->failure();
      return;
    }
    session->exportToThisProcess();
    // The backend's traces go to a log in the private session; a failing
    // test prints them.
    ::setenv("XDG_DATA_HOME", (session->runtimeDir() / "data").c_str(), 1);
    resetDiagnosticLogPathForTesting();
    DictationAXLog::setEnabled(true);
    if (!AtspiProbe::connect()) {
      failure = "cannot reach the accessibility bus";
      return;
    }
    targets[0].name = "GTK3";
    targets[1].name = "Qt6";
    targets[1].qt = true;
    const char* programs[2] = {QUENDRIX_GTK3_TARGET, QUENDRIX_QT6_TARGET};
    for (int i = 0; i < 2; ++i) {
      testing::ProcessOptions options;
      options.environment = session->environment();
      options.environment["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
      options.environment["QT_QPA_PLATFORM"] = "xcb";
      options.reportFd = 3;
      options.logFile = (session->runtimeDir() / (targets[i].name + ".log")).string();
      targets[i].process = std::make_unique<ChildProcess>(std::vector<std::string>{programs[i]}, options);
      targets[i].window = targets[i].process->readLine();
      if (targets[i].window.empty()) {
        failure = targets[i].name + " target did not show its window";
        return;
      }
      targets[i].entries = AtspiProbe::entriesOf(targets[i].process->pid());
      if (targets[i].entries.size() < 5) {
        failure = targets[i].name + " target's fields are not on the accessibility bus";
        return;
      }
    }
  }

  void TearDown() override {
    DictationAXLog::setEnabled(false);
    for (auto& t : targets) t.process.reset();
    delete session;
    session = nullptr;
  }
};

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new TypingDesktop);

// What the other target's fields hold (its read-only field keeps its text
// whatever is set), to tell what typing added there.
std::vector<std::string> textsOf(const Target& target) {
  std::vector<std::string> texts;
  for (auto* entry : target.entries) texts.push_back(AtspiProbe::text(entry));
  return texts;
}

// How many characters the fields gained since `before`.
std::size_t gainedSince(const Target& target, const std::vector<std::string>& before) {
  std::size_t gained = 0;
  for (std::size_t i = 0; i < target.entries.size(); ++i) {
    const std::size_t now = text::toCodePoints(AtspiProbe::text(target.entries[i])).size();
    const std::size_t was = text::toCodePoints(before[i]).size();
    gained += now > was ? now - was : 0;
  }
  return gained;
}

// The field's caret in the toolkit's own units for a caret after `prefix`.
int caretAfter(const Target& target, std::string_view prefix) {
  return static_cast<int>(target.qt ? text::utf16Length(prefix) : text::toCodePoints(prefix).size());
}

class RealFieldTyping : public ::testing::TestWithParam<int> {
 protected:
  void SetUp() override {
    if (!TypingDesktop::failure.empty()) GTEST_FAIL() << TypingDesktop::failure;
    target_ = &TypingDesktop::targets[GetParam()];
    ASSERT_EQ(runCommand({"xdotool", "windowfocus", "--sync", target_->window}, nullptr,
                         TypingDesktop::session->environment()),
              0);
    ASSERT_TRUE(AtspiProbe::grabFocus(field()));
    ASSERT_TRUE(waitFor([&] { return AtspiProbe::focused(field()); }));
  }

  void TearDown() override {
    auto path = diagnosticLogPath();
    if (path && (HasFailure() || std::getenv("QUENDRIX_SHOW_TYPING_TRACES"))) {
      auto log = readWholeFile(*path);
      if (log) std::cerr << "--- typing traces ---\n" << *log;
    }
    if (path) std::filesystem::remove(*path);
  }

  _AtspiAccessible* field(int index = 0) const { return target_->entries.at(index); }

  void prepare(const std::string& text, int caret) {
    ASSERT_TRUE(AtspiProbe::setText(field(), text));
    ASSERT_TRUE(AtspiProbe::setCaret(field(), caret));
    ASSERT_TRUE(waitFor([&] { return AtspiProbe::text(field()) == text && AtspiProbe::caret(field()) == caret; }));
  }

  // Waits for key events to land, then compares.
  void expectField(const std::string& expected) {
    waitFor([&] { return AtspiProbe::text(field()) == expected; });
    EXPECT_EQ(AtspiProbe::text(field()), expected);
  }

  Target* target_ = nullptr;
  AtspiXTestTextInjectorBackend backend_;
};

struct InsertCase {
  const char* name;
  std::string initial;
  std::string beforeCaret;  // the part of `initial` before the caret
  std::string text;
  std::string expected;
};

const InsertCase kInsertCases[] = {
    {"ASCII inside text", "Hello world", "Hello", ", big", "Hello, big world"},
    {"non-ASCII inside text", "AB", "A", "\u00e9\U0001F600z", "A\u00e9\U0001F600zB"},
    {"after non-ASCII text", "na\u00efve \U0001F600 x", "na\u00efve \U0001F600", " ok", "na\u00efve \U0001F600 ok x"},
    {"at the end", "abc", "abc", " def", "abc def"},
    {"more distinct characters than spare keycodes", "[]", "[",
     "αβγδεζηθικλμνξοπρστυφχψω αω", "[αβγδεζηθικλμνξοπρστυφχψω αω]"},
    {"into an empty field", "", "", "caf\u00e9 \u2013 na\u00efve \U0001F600 \u00df\u00f8\u20ac",
     "caf\u00e9 \u2013 na\u00efve \U0001F600 \u00df\u00f8\u20ac"},
};

TEST_P(RealFieldTyping, InsertsAtTheCaretThroughAccessibility) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  for (const auto& c : kInsertCases) {
    SCOPED_TRACE(c.name);
    prepare(c.initial, caretAfter(*target_, c.beforeCaret));
    EXPECT_EQ(injector.inject(c.text), InjectionPath::accessibility);
    EXPECT_EQ(AtspiProbe::text(field()), c.expected);
    EXPECT_EQ(AtspiProbe::caret(field()), caretAfter(*target_, c.beforeCaret + c.text));
  }
}

TEST_P(RealFieldTyping, TypesKeystrokesAtTheCaretWithoutMovingItFirst) {
  TextInjector injector({TypingConfiguration::defaults().interEventDelaySeconds, false}, backend_);
  for (const auto& c : kInsertCases) {
    SCOPED_TRACE(c.name);
    prepare(c.initial, caretAfter(*target_, c.beforeCaret));
    EXPECT_EQ(injector.inject(c.text), InjectionPath::syntheticKeystrokes);
    expectField(c.expected);
  }
}

TEST_P(RealFieldTyping, ASelectionIsCollapsedToItsEndAndKept) {
  for (bool preferAccessibility : {true, false}) {
    SCOPED_TRACE(preferAccessibility ? "accessibility" : "keystrokes");
    TextInjector injector({0.001, preferAccessibility}, backend_);
    prepare("Hello world", 0);
    ASSERT_TRUE(AtspiProbe::select(field(), 0, 5));
    ASSERT_TRUE(injector.inject(" there"));
    expectField("Hello there world");
    EXPECT_EQ(AtspiProbe::caret(field()), 11);
  }
}

TEST_P(RealFieldTyping, CorrectsPartialsByBackspacesCountedFromTheField) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  prepare("Note: ", 6);
  const std::vector<std::string> partials = {
      "hello wor", "hello world", "help", "ok \U0001F44D\U0001F3FD", "ok!", "cafe\u0301 x", "cafe\u0301", "caf", "",
  };
  std::string previous;
  for (const auto& next : partials) {
    SCOPED_TRACE("'" + previous + "' -> '" + next + "'");
    ASSERT_TRUE(injector.replaceLastPartial(previous, next));
    // Typed composed, whatever form the text came in.
    expectField("Note: " + text::canonicallyComposed(next));
    previous = next;
  }
}

TEST_P(RealFieldTyping, LivePartialsThenTheFinalText) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  StreamingInjectionBroker broker(injector, 0.2);
  prepare("old text", 8);
  broker.setPreFirstInjectAction([&] { return injector.clearFocusedField(); });
  const auto t0 = StreamingInjectionBroker::Clock::now();
  using std::chrono::milliseconds;
  ASSERT_TRUE(broker.handlePartial("Meet me", t0));
  expectField("Meet ");
  ASSERT_TRUE(broker.handlePartial("Meat me at noon", t0 + milliseconds(250)));
  expectField("Meat me at ");
  auto final = broker.commitFinal("Meet me at noon.");
  ASSERT_TRUE(final);
  expectField("Meet me at noon.");
}

TEST_P(RealFieldTyping, LiveTypingLeavesAFieldThatLostFocusAlone) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  StreamingInjectionBroker broker(injector, 0.2);
  prepare("", 0);
  ASSERT_TRUE(AtspiProbe::setText(field(1), "other"));
  const auto t0 = StreamingInjectionBroker::Clock::now();
  ASSERT_TRUE(broker.handlePartial("Dear sir", t0));
  expectField("Dear ");
  ASSERT_TRUE(AtspiProbe::grabFocus(field(1)));
  ASSERT_TRUE(AtspiProbe::setCaret(field(1), 5));
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::focused(field(1)); }));
  auto moved = broker.handlePartial("Dear madam and", t0 + std::chrono::milliseconds(500));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->kind, PartialOutcome::Kind::skippedFocusChanged);
  ASSERT_TRUE(broker.commitFinal(" Dear madam."));
  waitFor([&] { return AtspiProbe::text(field(1)) == "other Dear madam."; });
  EXPECT_EQ(AtspiProbe::text(field(1)), "other Dear madam.");
  EXPECT_EQ(AtspiProbe::text(field(0)), "Dear ");
}

TEST_P(RealFieldTyping, ASlowAnswerIsNotTakenForAFocusChange) {
  // The application stalls while a partial is typed: the focused element
  // cannot be read in time, which says nothing about focus having moved, so
  // the final text still corrects the partial in place.
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  StreamingInjectionBroker broker(injector, 0.2);
  prepare("", 0);
  const auto t0 = StreamingInjectionBroker::Clock::now();
  ASSERT_TRUE(broker.handlePartial("Dear sir", t0));
  expectField("Dear ");
  const pid_t pid = target_->process->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  auto stalled = broker.handlePartial("Dear sir and mad", t0 + std::chrono::milliseconds(300));
  ::kill(pid, SIGCONT);
  ASSERT_TRUE(stalled);
  EXPECT_EQ(stalled->kind, PartialOutcome::Kind::injected);
  ASSERT_TRUE(broker.commitFinal("Dear sir and madam."));
  expectField("Dear sir and madam.");
}

// The application stalls while keys are typed: it reads each key event with
// the keyboard map of the moment it gets to it, so no spare keycode may be
// remapped before it has read the keys typed with the old mapping.
TEST_P(RealFieldTyping, AStalledApplicationReadsKeysWithTheMapTheyWereTypedWith) {
  const std::string greek = "\u03b1\u03b2\u03b3\u03b4\u03b5\u03b6\u03b7\u03b8\u03b9\u03ba\u03bb\u03bc"
                            "\u03bd\u03be\u03bf\u03c0\u03c1\u03c3\u03c4\u03c5\u03c6\u03c7\u03c8\u03c9";
  const pid_t pid = target_->process->pid();
  auto stallFor = [pid](std::chrono::milliseconds length) {
    ::kill(pid, SIGSTOP);
    return std::thread([pid, length] {
      std::this_thread::sleep_for(length);
      ::kill(pid, SIGCONT);
    });
  };

  // More distinct characters than the spare keycodes hold, so some must be
  // remapped while the application has not read the keys typed on them yet.
  const std::string greekCapitals = "\u0391\u0392\u0393\u0394\u0395\u0396\u0397\u0398\u0399\u039a\u039b\u039c"
                                    "\u039d\u039e\u039f\u03a0\u03a1\u03a3\u03a4\u03a5\u03a6\u03a7\u03a8\u03a9";

  // Stalled for 1.8 s (most of it after the keys went out, once the search
  // for the field gave up): the spares are reused only once the application
  // read the keys or the bound passed, and the text arrives whole. GTK
  // answers the ping sent after the keys, so the call succeeds; Qt 6.4 does
  // not answer it, and its field could not be found while it stalled, so
  // nothing confirms the keys and the call says so.
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  prepare("", 0);
  const std::string text = "\u00e9t\u00e9 \u20ac5 " + greek + " " + greekCapitals;
  std::thread resume = stallFor(std::chrono::milliseconds(1800));
  auto typed = injector.inject(text);
  resume.join();
  if (target_->qt) {
    EXPECT_EQ(typed, unexpected(InjectionError::keyboardEventCreationFailed));
  } else {
    EXPECT_EQ(typed, InjectionPath::syntheticKeystrokes);
  }
  expectField(text);

  // Stalled beyond the bound: spares are reused before the application read
  // the keys typed on them, and the read-back shows it; the call fails.
  AtspiXTestTextInjectorBackend impatientBackend({.keymapConfirmWait = std::chrono::milliseconds(200)});
  TextInjector impatient(TypingConfiguration::defaults(), impatientBackend);
  prepare("", 0);
  resume = stallFor(std::chrono::milliseconds(2500));
  EXPECT_EQ(impatient.inject(greekCapitals + greek), unexpected(InjectionError::keyboardEventCreationFailed));
  resume.join();
}

TEST_P(RealFieldTyping, AnInsertTheFieldAltersIsUndoneAndTypedAsKeys) {
  // The field takes 10 characters: the accessibility insert reads back cut,
  // which must not pass for success; the keys then type what the field
  // takes, and the read-back says the text did not arrive whole.
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  _AtspiAccessible* limited = field(3);
  ASSERT_TRUE(AtspiProbe::grabFocus(limited));
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::focused(limited); }));
  ASSERT_TRUE(AtspiProbe::setText(limited, "ab"));
  ASSERT_TRUE(AtspiProbe::setCaret(limited, 1));
  EXPECT_EQ(injector.inject("0123456789"), unexpected(InjectionError::keyboardEventCreationFailed));
  waitFor([&] { return AtspiProbe::text(limited) == "a01234567b"; });
  EXPECT_EQ(AtspiProbe::text(limited), "a01234567b");
}

TEST_P(RealFieldTyping, ClearsOnlyAnEditableField) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  prepare("some text \U0001F600 here", 3);
  ASSERT_TRUE(injector.clearFocusedField());
  EXPECT_EQ(AtspiProbe::text(field()), "");

  // A read-only field is neither cleared nor written through accessibility.
  _AtspiAccessible* readOnly = field(2);
  ASSERT_TRUE(AtspiProbe::grabFocus(readOnly));
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::focused(readOnly); }));
  EXPECT_EQ(injector.clearFocusedField(), unexpected(InjectionError::unsupportedElement));
  EXPECT_EQ(backend_.attemptAccessibilityInsert("x"), unexpected(InjectionError::unsupportedElement));
  EXPECT_EQ(AtspiProbe::text(readOnly), "read only");

  // Nor is a password field: what it holds cannot be read back, and the
  // user did not ask for it to be emptied. (GTK shows the masked text, Qt
  // none.)
  _AtspiAccessible* password = field(4);
  const std::string masked = AtspiProbe::text(password);
  ASSERT_TRUE(AtspiProbe::grabFocus(password));
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::focused(password); }));
  EXPECT_EQ(injector.clearFocusedField(), unexpected(InjectionError::unsupportedElement));
  EXPECT_EQ(backend_.attemptAccessibilityInsert("x"), unexpected(InjectionError::unsupportedElement));
  EXPECT_EQ(AtspiProbe::text(password), masked);
}

TEST_P(RealFieldTyping, FocusIdentityFollowsTheFocusedField) {
  const std::string first = backend_.focusedElementIdentity();
  EXPECT_FALSE(first.empty());
  ASSERT_TRUE(AtspiProbe::grabFocus(field(1)));
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::focused(field(1)); }));
  const std::string second = backend_.focusedElementIdentity();
  EXPECT_FALSE(second.empty());
  EXPECT_NE(first, second);
  ASSERT_TRUE(AtspiProbe::grabFocus(field(0)));
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::focused(field(0)); }));
  EXPECT_EQ(backend_.focusedElementIdentity(), first);
}

// Keys go wherever the focus is when the application reads them: once it
// moves to another window in the middle of a long text, the rest is not
// typed (at most the chunk under way when it moved may follow it).
TEST_P(RealFieldTyping, KeysStopWhenTheFocusMovesToAnotherWindowMidway) {
  const Target& other = TypingDesktop::targets[1 - GetParam()];
  const auto otherBefore = textsOf(other);
  prepare("", 0);
  std::string text;
  for (int i = 0; i < 40; ++i) text += "abcd efgh ";
  TextInjector injector({0.02, false}, backend_);
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    runCommand({"xdotool", "windowfocus", "--sync", other.window}, nullptr, TypingDesktop::session->environment());
  });
  const auto typed = injector.inject(text);
  mover.join();
  EXPECT_EQ(typed, unexpected(InjectionError::focusMoved));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // keys still on their way
  const std::string here = AtspiProbe::text(field());
  EXPECT_LT(here.size(), text.size());
  EXPECT_EQ(text.substr(0, here.size()), here);
  EXPECT_LE(gainedSince(other, otherBefore), 20u) << "the other window got the rest of the text";
  for (std::size_t i = 0; i < other.entries.size(); ++i) AtspiProbe::setText(other.entries[i], otherBefore[i]);
}

// The focus moves to another window while a long correction erases: the
// BackSpaces stop there, and the other window's text stays (at most one
// batch may reach it).
TEST_P(RealFieldTyping, BackSpacesStopWhenTheFocusMovesToAnotherWindowMidway) {
  const Target& other = TypingDesktop::targets[1 - GetParam()];
  const std::string theirs = "the other window's own text, which nothing may erase";
  ASSERT_TRUE(AtspiProbe::setText(other.entries[0], theirs));
  ASSERT_TRUE(AtspiProbe::setCaret(other.entries[0], static_cast<int>(theirs.size())));
  std::string mine;
  for (int i = 0; i < 30; ++i) mine += "abcd efgh ";
  prepare(mine, static_cast<int>(mine.size()));
  TextInjector injector({0.01, false}, backend_);
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    runCommand({"xdotool", "windowfocus", "--sync", other.window}, nullptr, TypingDesktop::session->environment());
  });
  const auto erased = injector.replaceLastPartial(mine, "");
  mover.join();
  EXPECT_EQ(erased, unexpected(InjectionError::focusMoved));
  const std::string left = AtspiProbe::text(other.entries[0]);
  EXPECT_GE(left.size() + 20, theirs.size()) << "the other window lost its text: " << left;
  EXPECT_EQ(left, theirs.substr(0, left.size()));
  AtspiProbe::setText(other.entries[0], "");
}

// The focus moves while the backend is still looking for the field (here the
// application answers late): no key of the text may reach the window that
// has focus once the keys would go.
TEST_P(RealFieldTyping, KeysGoNowhereWhenTheFocusMovedBeforeTheFirstKey) {
  const Target& other = TypingDesktop::targets[1 - GetParam()];
  const auto otherBefore = textsOf(other);
  prepare("", 0);
  TextInjector injector({0.001, false}, backend_);
  const pid_t pid = target_->process->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // The search for the stopped application's field runs into a request
  // time-out (half a second): the focus moves while it waits.
  std::thread mover([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    runCommand({"xdotool", "windowfocus", "--sync", other.window}, nullptr, TypingDesktop::session->environment());
  });
  const auto typed = injector.inject("Dear team, the quarterly figures are attached.");
  mover.join();
  ::kill(pid, SIGCONT);
  EXPECT_EQ(typed, unexpected(InjectionError::focusMoved));
  EXPECT_EQ(gainedSince(other, otherBefore), 0u) << "the other window got the text";
  for (std::size_t i = 0; i < other.entries.size(); ++i) AtspiProbe::setText(other.entries[i], otherBefore[i]);
}

TEST_P(RealFieldTyping, HeldModifiersDoNotTurnTypedLettersIntoShortcuts) {
  TextInjector injector({0.001, false}, backend_);
  prepare("x", 1);
  const auto& env = TypingDesktop::session->environment();

  // The dictation hotkey is held (hold mode) while live partials are typed:
  // they reach the field at once, not as shortcuts, and the keys are still
  // down afterwards.
  ASSERT_EQ(runCommand({"xdotool", "keydown", "Control_L", "keydown", "Alt_L", "keydown", "space"}, nullptr, env), 0);
  {
    TextInjector live(TypingConfiguration::defaults(), backend_);
    StreamingInjectionBroker broker(live, 0.2);
    const auto t0 = StreamingInjectionBroker::Clock::now();
    auto first = broker.handlePartial("ab cd", t0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, PartialOutcome::Kind::injected);
    expectField("xab ");
    auto second = broker.handlePartial("ac cd ef", t0 + std::chrono::milliseconds(250));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, PartialOutcome::Kind::injected);
    expectField("xac cd ");
    EXPECT_TRUE(testing::keyIsDown("Control_L"));
    EXPECT_TRUE(testing::keyIsDown("Alt_L"));
    ASSERT_TRUE(broker.commitFinal("ab"));
    expectField("xab");
  }
  runCommand({"xdotool", "keyup", "space", "keyup", "Alt_L", "keyup", "Control_L"}, nullptr, env);

  // Caps Lock does not change the case of typed letters.
  ASSERT_EQ(runCommand({"xdotool", "key", "Caps_Lock"}, nullptr, env), 0);
  ASSERT_TRUE(injector.inject("cD"));
  runCommand({"xdotool", "key", "Caps_Lock"}, nullptr, env);
  expectField("xabcD");
}

// A second layout whose group is active: every key is looked up in that
// group, and what it lacks goes on spare keycodes. Correcting by backspaces
// and retyping go the same way.
TEST_P(RealFieldTyping, KeysTypeTheTextInTheActiveKeyboardGroup) {
  struct LayoutCase {
    const char* layouts;
    int group;
    std::string text;
  };
  const LayoutCase cases[] = {
      {"us,de", 1, "hello yz-\u00e4\u00f6\u00fc? \u00df @ ;:'#"},
      {"us,ru", 1, "hello \u041f\u0440\u0438\u0432\u0435\u0442, world!"},
      {"de,us", 0, "Zyx [y] \u00e4"},
  };
  const auto& env = TypingDesktop::session->environment();
  TextInjector injector({0.001, false}, backend_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.layouts);
    ASSERT_TRUE(testing::useKeyboardLayouts(c.layouts, c.group, env));
    prepare("", 0);
    EXPECT_EQ(injector.inject(c.text), InjectionPath::syntheticKeystrokes);
    expectField(c.text);
    ASSERT_TRUE(injector.replaceLastPartial(c.text, "hello yz"));
    expectField("hello yz");
    EXPECT_EQ(testing::activeKeyboardGroup(), c.group);
  }
  ASSERT_TRUE(testing::useKeyboardLayouts("us", 0, env));
}

TEST_P(RealFieldTyping, AHungApplicationGetsItsTextAsKeysOnce) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  prepare("a", 1);
  const pid_t pid = target_->process->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  // Bounded by the request time-outs, not by the application: the typing
  // returns while the application is still stopped. Should it wait for the
  // application instead, the application goes on after a long while.
  std::atomic<bool> resumed = false;
  std::promise<void> typed;
  std::thread keeper([&, done = typed.get_future()] {
    if (done.wait_for(testing::kMustHappenWithin) == std::future_status::timeout) resumed = true;
    ::kill(pid, SIGCONT);
  });
  auto path = injector.inject("bc");
  const bool returnedWhileStopped = !resumed;
  typed.set_value();
  keeper.join();
  EXPECT_TRUE(returnedWhileStopped) << "the typing waited for the stopped application";
  EXPECT_EQ(path, InjectionPath::syntheticKeystrokes);
  expectField("abc");
  // The application stays skipped for a while: keys again, no second copy.
  EXPECT_EQ(injector.inject("d"), InjectionPath::syntheticKeystrokes);
  expectField("abcd");
}

// A live typer compares identities to see focus move; an application that
// does not answer in time must read as "unknown", not as another element (its
// X window), or the typer would type the final text again after the partial.
TEST_P(RealFieldTyping, AHungApplicationsFocusReadsAsUnknown) {
  ASSERT_FALSE(backend_.focusedElementIdentity().empty());
  const pid_t pid = target_->process->pid();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  const std::string during = backend_.focusedElementIdentity();
  const std::string again = backend_.focusedElementIdentity();  // while it stays skipped
  ::kill(pid, SIGCONT);
  EXPECT_EQ(during, "");
  EXPECT_EQ(again, "");
}

INSTANTIATE_TEST_SUITE_P(Toolkits, RealFieldTyping, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) { return info.param == 0 ? "Gtk3" : "Qt6"; });

}  // namespace
}  // namespace quendrix
