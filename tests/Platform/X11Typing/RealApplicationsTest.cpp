// End-to-end typing into the applications people use, each started here
// under a private Xvfb, D-Bus session and AT-SPI bus and stopped by PID:
// terminals (xterm with cat, and a shell's line editor in xterm,
// xfce4-terminal and Konsole), a GTK 4 entry and text view, a GTK 3 text view
// and password entry, a Qt 6 QTextEdit and QPlainTextEdit, Mousepad, KWrite,
// gnome-text-editor, Geany, AbiWord, Chromium and Firefox with a local page,
// LibreOffice Writer. Each case types, corrects
// and retypes, and reads the field back by a route of its own (the tests' own
// AT-SPI reader, or a file the terminal writes). One application per test;
// CTest runs them as separate tests.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "AtspiProbe.h"
#include "ChildProcess.h"
#include "DesktopSession.h"
#include "KeyboardGroup.h"
#include "RealApplicationFixture.h"
#include "RealApplications.h"
#include "UsersTextSteps.h"
#include "Platform/Processes/ProcessActivity.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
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
using testing::Desktop;
using testing::DesktopSession;
using testing::RealApplication;
using testing::runCommand;
using testing::waitFor;
namespace fs = std::filesystem;

const auto* const kDesktop = ::testing::AddGlobalTestEnvironment(new Desktop);

// While alive, the processes run only `running` in every `stopped + running`:
// an application on a busy machine.
class Throttled {
 public:
  Throttled(std::vector<pid_t> pids, std::chrono::milliseconds stopped, std::chrono::milliseconds running)
      : pids_(std::move(pids)), thread_([this, stopped, running] {
          while (!done_) {
            for (const pid_t pid : pids_) ::kill(pid, SIGSTOP);
            std::this_thread::sleep_for(stopped);
            for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
            std::this_thread::sleep_for(running);
          }
        }) {}
  Throttled(pid_t pid, std::chrono::milliseconds stopped, std::chrono::milliseconds running)
      : Throttled(std::vector<pid_t>{pid}, stopped, running) {}
  ~Throttled() {
    done_ = true;
    thread_.join();
    for (const pid_t pid : pids_) ::kill(pid, SIGCONT);
  }

 private:
  std::vector<pid_t> pids_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// The processes that take a page's keys, where a browser runs its pages
// apart from the window (Firefox's content processes, Chromium's
// renderers); none for other applications.
std::vector<pid_t> pageProcesses(pid_t root) {
  std::vector<pid_t> pages;
  for (const pid_t pid : processes::descendantsOf(root)) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/cmdline");
    std::string command((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::replace(command.begin(), command.end(), '\0', ' ');
    const bool gecko = command.find("-contentproc") != std::string::npos && command.ends_with(" tab ");
    if (gecko || command.find("--type=renderer") != std::string::npos) pages.push_back(pid);
  }
  return pages;
}

// Types, corrects live partials and retypes a whole answer, as a dictation
// with rephrasing does.
TEST_P(RealApplication, TypesCorrectsAndRetypes) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  const bool line = app_->lineBased();
  // KWrite takes no accessibility edit and drops emoji typed as keys (which
  // is reported, see below): its text has none.
  const std::string first = std::string("Dear Sir, caf\u00e9 \u2013 na\u00efve ") +
                            (dropsEmojiKeys() ? "\u00a7" : "\U0001F600") + " ok";
  // Partials are typed live only where the field can be read back.
  const bool live = app_->readsBack();
  ASSERT_TRUE(injector.inject(first));
  if (!line) expectField(first);
  if (live) {
    expectField(first);
    // Rephrasing checks that the field still ends with what was typed last:
    // the backend must read the text view itself, as the user sees it.
    const auto shown = backend_.focusedTextBeforeCaret();
    ASSERT_TRUE(shown.has_value()) << "the focused text cannot be read";
    EXPECT_TRUE(shown->ends_with(first)) << *shown;
  }

  StreamingInjectionBroker broker(injector, 0.2);
  const auto t0 = StreamingInjectionBroker::Clock::now();
  ASSERT_TRUE(broker.handlePartial(" Meet me at", t0));
  if (live) expectField(first + " Meet me ");
  ASSERT_TRUE(broker.handlePartial(" Meat me at noon", t0 + std::chrono::milliseconds(250)));
  if (live) expectField(first + " Meat me at ");
  ASSERT_TRUE(broker.commitFinal(" Meet me at noon."));
  if (!line) expectField(first + " Meet me at noon.");

  const std::string answer = " See you at 12:00 \u2014 \u00e0 bient\u00f4t!";
  ASSERT_TRUE(injector.eraseAndInject(" Meet me at noon.", answer));
  if (line) ASSERT_TRUE(app_->finishLine(injector));
  expectField(first + answer);
}

// One character erased is one character gone, whatever the application
// makes of a BackSpace in it: a decomposed accent (typed composed), a mark
// that has no composed form, emoji with modifiers, a ZWJ family, a flag,
// Devanagari and Thai clusters, Hangul jamo (typed as a syllable).
TEST_P(RealApplication, ErasesWholeCharactersOfEveryKind) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  const bool line = app_->lineBased();
  struct Cluster {
    const char* name;
    std::string text;
    bool emoji;
  };
  const Cluster clusters[] = {
      {"decomposed accent", "e\u0301", false},
      {"mark without a composed form", "q\u0307", false},
      {"emoji with skin tone", "\U0001F44D\U0001F3FD", true},
      {"ZWJ family", "\U0001F468\u200D\U0001F469\u200D\U0001F467", true},
      {"flag", "\U0001F1E9\U0001F1EA", true},
      {"emoji presentation", "\u2764\uFE0F", true},
      {"Devanagari vowel sign", "\u0915\u093F", false},
      {"Devanagari conjunct", "\u0915\u094D\u0937", false},
      {"Thai marks", "\u0E17\u0E35\u0E48", false},
      {"Hangul jamo", "\u1100\u1161\u11A8", false},
  };
  std::string expected;
  for (const auto& [name, cluster, emoji] : clusters) {
    SCOPED_TRACE(name);
    // Firefox erases a ZWJ family one person at a time, but not reliably so
    // under test: the last BackSpace was sometimes lost.
    if (GetParam().starts_with("firefox") && std::string(name) == "ZWJ family") continue;
    if (emoji && dropsEmojiKeys()) continue;
    ASSERT_TRUE(injector.inject("[" + cluster));
    if (!line) expectField(expected + "[" + text::canonicallyComposed(cluster));
    ASSERT_TRUE(injector.replaceLastPartial(cluster, ""));
    expected += "[";
    if (line) continue;  // a terminal shows its line once it is ended
    expectField(expected);
    expected = app_->fieldText();  // the next case starts from what is there
  }
  if (line) {
    // A terminal's line editing erases one code point per BackSpace, whatever
    // the character: a Devanagari cluster followed by more text, erased as a
    // live correction erases it, must go whole.
    ASSERT_TRUE(injector.inject(" \u0915\u094D\u0937\u093F x"));
    ASSERT_TRUE(injector.replaceLastPartial(" \u0915\u094D\u0937\u093F x", " ok"));
    expected += " ok";
    ASSERT_TRUE(app_->finishLine(injector));
    expectField(expected);
  }
}

// Keys alone (as live corrections and retypes always go, and as browsers get
// every text) in each keyboard layout a user may have active: capitals and
// letters of other alphabets that the layout lacks go on spare keycodes, and
// a Russian sentence needs more of them than the keyboard map has free. Every
// call reports success, and the field shows exactly the text.
TEST_P(RealApplication, TypesAsKeysInEveryLayout) {
  TypingConfiguration keysOnly = TypingConfiguration::defaults();
  keysOnly.preferAccessibility = false;
  TextInjector injector(keysOnly, backend_);
  const bool line = app_->lineBased();
  struct Layout {
    const char* layouts;
    int group;
  };
  const Layout layouts[] = {{"us", 0}, {"de", 0}, {"fr", 0}, {"us,de", 1}, {"us,ru", 1}, {"us,il", 1}};
  std::string expected = app_->fieldText();
  for (const auto& layout : layouts) {
    SCOPED_TRACE(std::string(layout.layouts) + " group " + std::to_string(layout.group + 1));
    ASSERT_TRUE(testing::useKeyboardLayouts(layout.layouts, layout.group, Desktop::session->environment()));
    const std::string words =
        "\u00c9cole \u00dcber \u00d1and\u00fa \u00d8rsted \u00c6\u00d8\u00c5 Yes. "
        "\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 "
        "\u043c\u044f\u0433\u043a\u0438\u0445 \u0444\u0440\u0430\u043d\u0446\u0443\u0437\u0441\u043a"
        "\u0438\u0445 \u0431\u0443\u043b\u043e\u043a, \u0434\u0430 \u0432\u044b\u043f\u0435\u0439 "
        "\u0447\u0430\u044e.";
    const auto typed = injector.inject(words);
    ASSERT_TRUE(typed) << "inject reported failure";
    expected += words;
    if (!line) expectField(expected);

    StreamingInjectionBroker broker(injector, 0.2);
    const auto t0 = StreamingInjectionBroker::Clock::now();
    ASSERT_TRUE(broker.handlePartial(" the quack brown fox", t0)) << "live partial reported failure";
    if (app_->readsBack()) expectField(expected + " the quack brown ");
    ASSERT_TRUE(broker.handlePartial(" The quick brown fox jumps", t0 + std::chrono::milliseconds(250)))
        << "live correction reported failure";
    if (app_->readsBack()) expectField(expected + " The quick brown fox ");
    ASSERT_TRUE(broker.commitFinal(" The quick brown fox jumps.")) << "final reported failure";
    if (!line) expectField(expected + " The quick brown fox jumps.");

    const std::string answer = " \u00c7a va, \u00c4rger? \u0401\u043b\u043a\u0430 \u00c0 Z.";
    ASSERT_TRUE(injector.eraseAndInject(" The quick brown fox jumps.", answer)) << "retype reported failure";
    expected += answer;
    if (line) {
      ASSERT_TRUE(app_->finishLine(injector));
      expected += "\n";
      expectField(expected.substr(0, expected.size() - 1));
    } else {
      expectField(expected);
    }
  }
}

// A live correction that did not arrive as typed fails, and the dictation
// then discards its live text: what the field is seen to hold of it is
// erased, never the text that was there before.
TEST_P(RealApplication, DiscardAfterAFailedCorrectionKeepsTheTextBefore) {
  if (!dropsEmojiKeys()) GTEST_SKIP() << "only an application that drops keys makes a correction fail";
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  ASSERT_TRUE(injector.inject("Dear Sir,"));
  expectField("Dear Sir,");
  StreamingInjectionBroker broker(injector, 0.2);
  const auto t0 = StreamingInjectionBroker::Clock::now();
  ASSERT_TRUE(broker.handlePartial(" Meet me at noon", t0));
  expectField("Dear Sir, Meet me at ");
  // The emoji is dropped: the correction leaves "  " and says it failed.
  EXPECT_FALSE(broker.handlePartial(" \U0001F600 and", t0 + std::chrono::milliseconds(250)));
  ASSERT_TRUE(broker.discardInjectedPartial());
  expectField("Dear Sir,");
}

// An application may drop a character typed as a key (KWrite drops emoji):
// where the field can be read, a call that reports success has put the text
// there.
TEST_P(RealApplication, KeysReportSuccessOnlyForTextThatArrived) {
  if (!app_->readsBack()) GTEST_SKIP() << "the field cannot be read back";
  TypingConfiguration keysOnly = TypingConfiguration::defaults();
  keysOnly.preferAccessibility = false;
  TextInjector injector(keysOnly, backend_);
  const std::string before = app_->fieldText();
  const std::string text = "a\U0001F600b \u2764\uFE0F c";
  if (injector.inject(text)) expectField(before + text);
}

// Keys arrive in the order they were sent, also where an emoji goes in by
// another way than the letters around it (LibreOffice put emoji ahead of the
// letters typed before them), in a second layout's group.
TEST_P(RealApplication, KeysArriveInTheOrderSent) {
  if (app_->lineBased()) GTEST_SKIP() << "a terminal's line cannot be read before it is ended";
  if (dropsEmojiKeys()) GTEST_SKIP() << "no route puts an emoji there";
  TypingConfiguration keysOnly = TypingConfiguration::defaults();
  keysOnly.preferAccessibility = false;
  TextInjector injector(keysOnly, backend_);
  ASSERT_TRUE(testing::useKeyboardLayouts("us,de", 1, Desktop::session->environment()));
  const std::string before = app_->fieldText();
  const std::string text = "\u00c9cole, \U0001F469\u200D\U0001F4BB \U0001F44D\U0001F3FD b \U0001F600c";
  const auto typed = injector.inject(text);
  EXPECT_TRUE(typed) << "the keys reported failure";
  expectField(before + text);
  ASSERT_TRUE(testing::useKeyboardLayouts("us", 0, Desktop::session->environment()));
}

// A terminal confirms nothing it reads. A spare keycode is remapped for the
// next characters only once the terminal has read the keys typed on it: a
// busy terminal read them with the next batch's mapping (a long text lost
// its Armenian letters and showed its last CJK characters twice). Its
// process asleep is not enough: while it was stopped its connection filled
// up, and the X server still held keys for it.
TEST_P(RealApplication, ABusyTerminalReadsEachKeyWithTheMapItWasTypedWith) {
  if (!app_->lineBased()) GTEST_SKIP() << "only a terminal confirms nothing";
  TypingConfiguration keysOnly = TypingConfiguration::defaults();
  keysOnly.preferAccessibility = false;
  TextInjector injector(keysOnly, backend_);
  std::u32string letters;
  for (char32_t c = 0x531; c <= 0x556; ++c) letters += c;  // Armenian capitals
  letters += U' ';
  for (char32_t c = 0x561; c <= 0x586; ++c) letters += c;  // Armenian small letters
  letters += U' ';
  for (char32_t c = 0x4E00; c < 0x4E00 + 60; ++c) letters += c;  // CJK
  letters += U' ';
  for (char32_t c = 0x5D0; c <= 0x5EA; ++c) letters += c;  // Hebrew
  const std::string text = text::fromCodePoints(letters);
  bool first = false;
  bool second = false;
  {
    Throttled busy(app_->pid(), std::chrono::milliseconds(300), std::chrono::milliseconds(20));
    first = static_cast<bool>(injector.inject(text));
    second = static_cast<bool>(injector.inject(" " + text));
  }
  EXPECT_TRUE(first && second) << "the keys reported failure";
  ASSERT_TRUE(app_->finishLine(injector));
  expectField(text + " " + text);
}

// A profile that replaces the field's content empties it before the
// dictation types: by the accessible route where the field takes it, else by
// keys (select all, then erase).
TEST_P(RealApplication, ClearsTheFieldBeforeTyping) {
  if (app_->lineBased()) GTEST_SKIP() << "a terminal's line is no field to empty";
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  ASSERT_TRUE(injector.inject("Dear team, the old text"));
  expectField("Dear team, the old text");
  const auto cleared = injector.clearFocusedField();
  ASSERT_TRUE(cleared) << "clearing reported " << (cleared ? "" : injectionErrorName(cleared.error()));
  // An editable web element keeps an empty line.
  waitFor([&] { return app_->fieldText().find_first_not_of('\n') == std::string::npos; });
  EXPECT_EQ(app_->fieldText().find_first_not_of('\n'), std::string::npos) << app_->fieldText();
  ASSERT_TRUE(injector.inject("New text"));
  expectField("New text");
}

// On a busy machine an application takes typed keys slowly, for longer than
// any fixed wait: as long as its field keeps taking them, the typing waits,
// and text that arrives whole is reported typed.
TEST_P(RealApplication, KeysTakenSlowlyAreReportedTyped) {
  if (app_->lineBased()) GTEST_SKIP() << "a terminal's line cannot be read before it is ended";
  // A browser takes a page's keys in the page's own processes, and answers
  // for its fields from the window's: those pages run slowly here (Firefox
  // then showed none of the long text for over 3 s, then all of it, and the
  // typing was reported failed).
  const bool browser = GetParam().starts_with("chromium") || GetParam().starts_with("firefox");
  std::vector<pid_t> slowed{app_->pid()};
  if (browser) {
    slowed = pageProcesses(app_->pid());
    ASSERT_FALSE(slowed.empty()) << "no process of the browser's pages was found";
  }
  TypingConfiguration keysOnly = TypingConfiguration::defaults();
  keysOnly.preferAccessibility = false;
  TextInjector injector(keysOnly, backend_);
  const std::string before = app_->fieldText();
  std::string text;
  for (int i = 0; i < 50; ++i) text += "keys taken slowly ";
  bool typed = false;
  {
    Throttled slow(slowed, std::chrono::milliseconds(95), std::chrono::milliseconds(5));
    typed = static_cast<bool>(injector.inject(text));
  }
  EXPECT_TRUE(typed) << "keys the application was still taking reported failure";
  expectField(before + text);

  // BackSpaces too: a retype's text goes in behind BackSpaces the field is
  // still taking, and is reported typed once it shows (a busy Firefox read
  // the caret before its BackSpaces had shown, and failed the retype; so did
  // Chromium with its page stalled for over 3 s).
  // AbiWord's document cannot be read while typing: its BackSpaces are paced
  // by its answers to pings, which a process stopped this long outlasts (it
  // lost 3 of 18).
  if (GetParam() == "abiword") return;
  const std::string last = "keys taken slowly ";
  const std::string replacement = "and erased slowly.";
  bool retyped = false;
  {
    // Stopped for longer than a field may stay unchanged while nothing is
    // known of the application (a loaded machine did that to a page).
    Throttled slow(slowed, std::chrono::milliseconds(3500), std::chrono::milliseconds(50));
    retyped = static_cast<bool>(injector.eraseAndInject(last, replacement));
  }
  EXPECT_TRUE(retyped) << "a retype the application was still taking reported failure";
  expectField(before + text.substr(0, text.size() - last.size()) + replacement);
}

INSTANTIATE_TEST_SUITE_P(Applications, RealApplication,
                         ::testing::Values("xterm", "xterm_bash", "xfce4_terminal", "konsole", "gtk4", "gtk4view",
                                           "gtk3view", "qt6edit", "qt6plain", "mousepad", "kwrite",
                                           "gnome_text_editor", "geany", "abiword", "chromium", "chromium_input",
                                           "chromium_editable", "firefox", "firefox_input", "writer"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace quendrix

namespace quendrix {
namespace {

// A dictation into a field that already holds the user's own text ("Note: ",
// typed by the user), in each keyboard layout: live partials with a
// correction, one of them with a decomposed accent, then the final text; a
// retype of the final as a rephrase does it; an erase. Each step ends its
// line, so that a terminal shows what its line editing made of it. The
// user's text is never touched, and each step that reports success left
// exactly its text.
class UsersTextKept : public RealApplication {};

TEST_P(UsersTextKept, ThroughPartialsFinalRetypeAndErase) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  const std::string note = "Note: ";
  const std::string emoji = dropsEmojiKeys() ? "\u00a7" : "\U0001F469\u200D\U0001F4BB \U0001F44D\U0001F3FD";
  const std::string final = "The quick brown caf\u00e9, Stra\u00dfe " + emoji + " \u0915\u094D\u0937\u093F.";
  const std::string answer = "Another line: Gr\u00fc\u00dfe, \u0451\u043b\u043a\u0430 \u20ac " + emoji + ".";
  std::string expected = app_->fieldText();
  auto userTypes = [&](const std::string& text) {
    ASSERT_TRUE(testing::useKeyboardLayouts("us", 0, Desktop::session->environment()));
    ASSERT_EQ(runCommand({"xdotool", "type", "--delay", "20", text}, nullptr, Desktop::session->environment()), 0);
    expected += text;
    if (!app_->lineBased()) expectField(expected);
  };
  auto endLine = [&](const std::string& line) {
    ASSERT_TRUE(app_->lineBased() ? app_->finishLine(injector) : static_cast<bool>(injector.inject("\n")));
    expected += line.substr(note.size()) + "\n";
    std::string shown = expected.substr(0, expected.size() - 1);
    if (!app_->lineBased()) shown += "\n";
    expectField(shown);
  };
  struct Layout {
    const char* layouts;
    int group;
  };
  for (const Layout layout : {Layout{"us", 0}, Layout{"de", 0}, Layout{"us,ru", 1}}) {
    SCOPED_TRACE(std::string(layout.layouts) + " group " + std::to_string(layout.group + 1));
    auto useLayout = [&] {
      ASSERT_TRUE(testing::useKeyboardLayouts(layout.layouts, layout.group, Desktop::session->environment()));
    };

    testing::runUsersTextSteps(injector, {note, emoji, final, answer,
                                          [&] {
                                            userTypes(note);
                                            if (!HasFatalFailure()) useLayout();
                                          },
                                          endLine});
    if (HasFatalFailure()) return;
  }

  // Where the backend cannot read the field, keys erase nothing they did not
  // type: not across a line a terminal's program has taken, not what another
  // backend typed (a rephrase of text typed elsewhere).
  if (!app_->lineBased() && GetParam() != "abiword") return;
  userTypes(note);
  if (app_->lineBased()) {
    EXPECT_FALSE(injector.replaceLastPartial(".\n", "")) << "an erase reached into a line the program has taken";
  }
  AtspiXTestTextInjectorBackend other;
  TextInjector otherInjector(TypingConfiguration::defaults(), other);
  EXPECT_FALSE(otherInjector.replaceLastPartial("e: ", "")) << "an erase of text another backend typed";
  endLine(note);
}

INSTANTIATE_TEST_SUITE_P(Applications, UsersTextKept,
                         ::testing::Values("xterm", "xterm_bash", "xterm_bash_without_pid", "xfce4_terminal", "konsole",
                                           "gtk3view", "kwrite", "geany", "abiword", "chromium_editable"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// Applications that drop keys (KWrite drops emoji typed as keys), which is
// what makes a live partial fail.
class DroppedKeys : public RealApplication {};

// After a live partial failed (KWrite drops the emoji typed as a key), the
// dictation discards what it typed live and types the final text: the field
// then holds the user's text and the final text, with nothing of the partial
// left before it, or the failure is reported and the user's text is kept.
TEST_P(DroppedKeys, AFailedFirstPartialLeavesNothingBeforeTheFinal) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  ASSERT_TRUE(injector.inject("Note: "));
  expectField("Note: ");
  StreamingInjectionBroker broker(injector, 0.2);
  EXPECT_FALSE(broker.handlePartial("the quack brown caf\u00e9 \U0001F600 Stra\u00dfe x",
                                    StreamingInjectionBroker::Clock::now()));
  const std::string final = "The quick brown caf\u00e9, Stra\u00dfe.";
  // As the dictation goes on: a discard that worked leaves the final text to
  // be typed whole; one that did not leaves it to the broker's commit.
  const bool typed = broker.discardInjectedPartial() ? static_cast<bool>(injector.inject(final))
                                                     : static_cast<bool>(broker.commitFinal(final));
  if (typed) {
    expectField("Note: " + final);
  } else {
    waitFor([&] { return app_->fieldText().find(final) != std::string::npos; }, std::chrono::milliseconds(500));
    EXPECT_TRUE(app_->fieldText().starts_with("Note: ")) << app_->fieldText();
    EXPECT_EQ(app_->fieldText().find(final), std::string::npos) << app_->fieldText();
  }
}

INSTANTIATE_TEST_SUITE_P(Applications, DroppedKeys, ::testing::Values("kwrite"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

// A password field gets nothing by any route: not the accessibility insert,
// not keys, not live partials, not the BackSpaces of an erase; every call
// says it failed.
class PasswordField : public RealApplication {};

TEST_P(PasswordField, GetsNothingByAnyRoute) {
  TextInjector injector(TypingConfiguration::defaults(), backend_);
  ASSERT_EQ(runCommand({"xdotool", "type", "--delay", "20", "hunter2"}, nullptr, Desktop::session->environment()), 0);
  expectField("hunter2");
  EXPECT_FALSE(injector.inject("secret words"));
  TypingConfiguration keysOnly = TypingConfiguration::defaults();
  keysOnly.preferAccessibility = false;
  TextInjector keys(keysOnly, backend_);
  EXPECT_FALSE(keys.inject("secret words"));

  StreamingInjectionBroker broker(injector, 0.2);
  const auto t0 = StreamingInjectionBroker::Clock::now();
  // A partial may be skipped or fail; either way nothing goes in.
  (void)broker.handlePartial("live words typed", t0);
  (void)broker.handlePartial("live words typed there", t0 + std::chrono::milliseconds(250));
  EXPECT_FALSE(broker.commitFinal("live words typed there."));
  EXPECT_FALSE(injector.replaceLastPartial("live words typed there.", ""));
  EXPECT_FALSE(injector.eraseAndInject("live words typed there.", "other"));
  EXPECT_FALSE(injector.clearFocusedField());
  // Keys would arrive a moment after the calls returned.
  waitFor([&] { return app_->fieldText() != "hunter2"; }, std::chrono::milliseconds(500));
  EXPECT_EQ(app_->fieldText(), "hunter2");
}

INSTANTIATE_TEST_SUITE_P(Applications, PasswordField, ::testing::Values("gtk3password"),
                         [](const ::testing::TestParamInfo<std::string>& info) { return info.param; });

}  // namespace
}  // namespace quendrix
