// Typing on real headless Wayland sessions: a private compositor (chosen by
// QUENDRIX_TEST_COMPOSITOR: mutter, kwin or sway), D-Bus and AT-SPI buses,
// GTK 3, GTK 4 and Qt 6 windows as targets, and a GTK 4 window in the
// background that keeps its entry FOCUSED and must receive nothing; on Sway,
// a foot terminal, which is not on the accessibility bus, and AbiWord, whose
// document shows no accessible text.

#include "Platform/WaylandTyping/WaylandTextInjectorBackend.h"

#include <atspi/atspi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

#include "AtspiProbe.h"
#include "ChildProcess.h"
#include "Platform/Portal/RemoteDesktopKeyboard.h"
#include "Platform/Sway/SwayWindowFocus.h"
#include "Platform/WaylandTyping/WtypeKeyboard.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Typing/TextInjector.h"
#include "UsersTextSteps.h"
#include "WaylandSession.h"

namespace quendrix {
namespace {

using testing::AtspiProbe;
using testing::ChildProcess;
using testing::Compositor;
using testing::compositorUnderTest;
using testing::WaylandSession;
using testing::waitFor;

constexpr auto kAppear = std::chrono::seconds(60);


// One session per process: the accessibility library joins one bus.
WaylandSession* session = nullptr;

class SessionEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    session = new WaylandSession(compositorUnderTest());
    if (session->ok()) {
      session->exportToThisProcess();
      AtspiProbe::connect();
    }
  }
  void TearDown() override {
    delete session;
    session = nullptr;
  }
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new SessionEnvironment);

// A target window; `ready` once it is shown.
struct Window {
  std::unique_ptr<ChildProcess> process;
  pid_t pid() const { return process->pid(); }
};

Window start(const std::string& toolkit, const std::string& title, const std::string& option = {}) {
  testing::ProcessOptions p;
  p.reportFd = 3;
  p.environment = session->environment();
  p.logFile = (session->runtimeDir() / (title + ".log")).string();
  std::vector<std::string> argv;
  if (toolkit == "qt6") {
    argv = {QUENDRIX_QT6_TARGET};
  } else {
    argv = {"/usr/bin/python3", QUENDRIX_WAYLAND_TARGET, toolkit, title};
    if (!option.empty()) argv.push_back(option);
  }
  Window window{std::make_unique<ChildProcess>(argv, p)};
  window.process->readLine(kAppear);
  return window;
}

// The text of the focused field of `pid`; nullopt when none shows.
std::optional<std::string> focusedText(pid_t pid) {
  auto* field = AtspiProbe::focusedTextOf(pid, testing::kMustHappenWithin);
  if (!field) return std::nullopt;
  std::string text = AtspiProbe::text(field);
  AtspiProbe::release(field);
  return text;
}

class WaylandTyping : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (session->missing()) GTEST_SKIP() << session->failure();
    ASSERT_TRUE(session->ok()) << session->failure();
  }
};

// Starts the GTK 4 window that stays in the background, then the target,
// and waits until the target's window is the active one.
struct Scene {
  Window background;
  Window target;
  _AtspiAccessible* backgroundEntry = nullptr;
  ~Scene() { AtspiProbe::release(backgroundEntry); }
  // What the background entry holds, focused or not.
  std::string backgroundText() const { return backgroundEntry ? AtspiProbe::text(backgroundEntry) : "?"; }
};

void arrange(Scene& scene, const std::string& toolkit, const std::string& option = {}) {
  scene.background = start("gtk4", "background");
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::windowActive(scene.background.pid()); }, kAppear))
      << "the background window never became active";
  ASSERT_EQ(focusedText(scene.background.pid()), std::optional<std::string>(""));
  auto entries = AtspiProbe::entriesOf(scene.background.pid(), 1);
  ASSERT_EQ(entries.size(), 1u);
  scene.backgroundEntry = entries.front();
  scene.target = start(toolkit, "target", option);
  ASSERT_TRUE(waitFor(
      [&] {
        return AtspiProbe::windowActive(scene.target.pid()) && !AtspiProbe::windowActive(scene.background.pid());
      },
      kAppear))
      << "the target window never became the active one";
  ASSERT_TRUE(focusedText(scene.target.pid()).has_value()) << "the target shows no focused field";
}

TEST_P(WaylandTyping, TypesCorrectsAndClearsOnlyTheActiveWindowsField) {
  Scene scene;
  arrange(scene, GetParam());
  if (HasFatalFailure()) return;
  // Where the background entry is still marked FOCUSED (GTK 4 on some
  // compositors), a search for "any focused field" would type into it.
  std::cout << "background entry still FOCUSED: " << AtspiProbe::focused(scene.backgroundEntry) << "\n";

  WaylandTextInjectorBackend backend;
  TextInjector injector(TypingConfiguration::defaults(), backend);
  const std::string first = "Hello w\u00f6rld \U0001F600";
  auto typed = injector.inject(first);
  ASSERT_TRUE(typed.has_value());
  EXPECT_EQ(focusedText(scene.target.pid()), first);
  EXPECT_EQ(backend.focusedTextBeforeCaret(), first);

  // A live correction: only the tail after the common prefix changes.
  const std::string corrected = "Hello world, again";
  ASSERT_TRUE(injector.replaceLastPartial(first, corrected).has_value());
  EXPECT_EQ(focusedText(scene.target.pid()), corrected);
  EXPECT_EQ(backend.focusedTextBeforeCaret(), corrected);
  EXPECT_FALSE(backend.focusedElementIdentity().empty());

  ASSERT_TRUE(injector.clearFocusedField().has_value());
  EXPECT_EQ(focusedText(scene.target.pid()), std::optional<std::string>(""));

  EXPECT_EQ(scene.backgroundText(), "") << "the background window's entry received text";
}

INSTANTIATE_TEST_SUITE_P(Toolkits, WaylandTyping, ::testing::Values("gtk3", "gtk4", "qt6"),
                         [](const auto& info) { return info.param; });

// A password field is never written, and with no keystroke route nothing
// else gets the text either: the failure is reported.
TEST(WaylandTypingRefusals, PasswordFieldIsNeverWritten) {
  if (session->missing()) GTEST_SKIP() << session->failure();
  ASSERT_TRUE(session->ok()) << session->failure();
  Scene scene;
  arrange(scene, "gtk3", "--password");
  if (HasFatalFailure()) return;
  WaylandTextInjectorBackend backend;
  TextInjector injector(TypingConfiguration::defaults(), backend);
  EXPECT_FALSE(injector.inject("secret").has_value());
  EXPECT_FALSE(backend.focusedTextBeforeCaret().has_value());
  EXPECT_FALSE(injector.clearFocusedField().has_value());
  // Read back masked: seven mask characters, the length of "hunter2", and
  // nothing of what was typed. The toolkit picks the mask character from
  // the fonts it finds, so which one it is does not matter.
  const auto masked = focusedText(scene.target.pid());
  ASSERT_TRUE(masked.has_value());
  const std::u32string shown = text::toCodePoints(*masked);
  EXPECT_EQ(shown.size(), 7u) << *masked;
  EXPECT_EQ(std::count(shown.begin(), shown.end(), shown.empty() ? U'?' : shown.front()),
            static_cast<std::ptrdiff_t>(shown.size()))
      << "not one mask character: " << *masked;
  for (char32_t c : shown) EXPECT_GT(c, U'\x7f') << "a character of the text shows: " << *masked;
  EXPECT_EQ(scene.backgroundText(), "");
}

// Depth-first search for an element of `role` whose name contains `name`
// (any name when empty), in every application on the bus; a new reference.
AtspiAccessible* findElement(AtspiAccessible* node, AtspiRole role, const std::string& name, int depth = 0) {
  if (depth > 40) return nullptr;
  if (depth > 0 && atspi_accessible_get_role(node, nullptr) == role) {
    gchar* own = atspi_accessible_get_name(node, nullptr);
    const bool matches = own && std::string(own).find(name) != std::string::npos;
    g_free(own);
    if (matches) return static_cast<AtspiAccessible*>(g_object_ref(node));
  }
  const int n = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < n && i < 500; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    AtspiAccessible* found = findElement(child, role, name, depth + 1);
    g_object_unref(child);
    if (found) return found;
  }
  return nullptr;
}

void dumpTree(AtspiAccessible* node, int depth = 0) {
  if (depth > 12) return;
  gchar* role = atspi_accessible_get_role_name(node, nullptr);
  gchar* name = atspi_accessible_get_name(node, nullptr);
  std::cout << std::string(depth * 2, ' ') << (role ? role : "?") << " '" << (name ? name : "") << "'\n";
  g_free(role);
  g_free(name);
  const int n = atspi_accessible_get_child_count(node, nullptr);
  for (int i = 0; i < n && i < 100; ++i) {
    AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!child) continue;
    dumpTree(child, depth + 1);
    g_object_unref(child);
  }
}

bool doAction(AtspiAccessible* element) {
  AtspiAction* action = atspi_accessible_get_action_iface(element);
  if (!action) return false;
  const bool done = atspi_action_do_action(action, 0, nullptr);
  g_object_unref(action);
  return done;
}

// Answers GNOME's remote-desktop consent dialog as a user would: ticks
// "Allow remote interaction", then presses "Share".
bool answerConsentDialog() {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  AtspiAccessible* allow = nullptr;
  waitFor([&] { return (allow = findElement(desktop, ATSPI_ROLE_CHECK_BOX, "remote interaction")) != nullptr; }, kAppear);
  if (!allow) {
    dumpTree(desktop);
    g_object_unref(desktop);
    return false;
  }
  auto has = [](AtspiAccessible* element, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(element);
    const bool on = states && atspi_state_set_contains(states, state);
    if (states) g_object_unref(states);
    return on;
  };
  // One click: GTK 4 may not report the check box's new state at once, and
  // a second click would untick it.
  if (!has(allow, ATSPI_STATE_CHECKED) && !doAction(allow)) {
    g_object_unref(allow);
    g_object_unref(desktop);
    return false;
  }
  g_object_unref(allow);
  AtspiAccessible* share = findElement(desktop, ATSPI_ROLE_PUSH_BUTTON, "Share");
  const bool pressed = share && waitFor([&] { return has(share, ATSPI_STATE_SENSITIVE) && doAction(share); });
  if (share) g_object_unref(share);
  if (!pressed) dumpTree(desktop);
  g_object_unref(desktop);
  return pressed;
}

// Waits for the keys-only target to report `expected` as everything typed.
bool targetShows(Window& target, const std::string& expected) {
  const auto deadline = std::chrono::steady_clock::now() + testing::kMustHappenWithin;
  std::string last;
  while (std::chrono::steady_clock::now() < deadline) {
    std::string line = target.process->readLine(std::chrono::seconds(2));
    if (line.rfind("text:", 0) == 0) last = line.substr(5);
    if (last == expected) return true;
  }
  std::cout << "the target shows: " << last << "\n";
  return false;
}

// Keystrokes for a field that has no accessible text: the RemoteDesktop
// portal on GNOME and Plasma (GNOME asks for consent once; the dialog is
// answered through accessibility), the virtual keyboard on Sway. A character
// the layout lacks is refused by the portal route rather than typed as
// something else, and typed exactly by the virtual keyboard.
TEST(WaylandKeystrokes, ReachAFieldWithoutAccessibleText) {
  if (session->missing()) GTEST_SKIP() << session->failure();
  ASSERT_TRUE(session->ok()) << session->failure();
  const bool sway = session->compositor() == Compositor::sway;
  if (!sway) {
    ASSERT_TRUE(session->startPortal()) << "the desktop portal did not come up";
  }

  Window target = start("gtk3", "keys", "--no-text-interface");
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::windowActive(target.pid()); }, kAppear));

  std::unique_ptr<KeysymKeyboard> keys;
  RemoteDesktopKeyboard* portalKeys = nullptr;
  if (sway) {
    keys = WtypeKeyboard::find();
  } else {
    auto opened = RemoteDesktopKeyboard::open();
    portalKeys = opened.get();
    keys = std::move(opened);
  }
  ASSERT_TRUE(keys) << "no keystroke route";
  WaylandTextInjectorBackend backend(std::move(keys));
  TextInjector injector(TypingConfiguration::defaults(), backend);

  if (portalKeys) {
    // The first need asks the desktop for the session. KDE grants at once,
    // so its first dictation types; GNOME asks the user, and until the user
    // said yes typing reports failure and types nothing.
    const bool asks = session->compositor() == Compositor::mutter;
    EXPECT_EQ(portalKeys->ready(), !asks);
    if (asks) {
      EXPECT_FALSE(injector.inject("x").has_value());
      ASSERT_TRUE(answerConsentDialog());
    }
    ASSERT_TRUE(waitFor([&] { return portalKeys->ready(); }, kAppear))
        << "the RemoteDesktop session never started";
    ASSERT_TRUE(waitFor([&] { return AtspiProbe::windowActive(target.pid()); }, kAppear));
  }

  const std::string ascii = "Hello, World 42";
  ASSERT_TRUE(injector.inject(ascii).has_value());
  EXPECT_TRUE(targetShows(target, ascii));

  const std::string accented = "\u00e9\u20ac\u00fc";
  auto typed = injector.inject(accented);
  if (sway) {
    EXPECT_TRUE(typed.has_value());
    EXPECT_TRUE(targetShows(target, ascii + accented));
  } else {
    ASSERT_FALSE(typed.has_value()) << "characters missing from the layout must be refused";
    EXPECT_EQ(typed.error(), InjectionError::keyboardEventCreationFailed);
    // Nothing else was typed in their place: a backspace shows the last
    // character typed before them went.
    ASSERT_TRUE(injector.replaceLastPartial("42", "4").has_value());
    EXPECT_TRUE(targetShows(target, ascii.substr(0, ascii.size() - 1)));
  }
}

// A terminal off the accessibility bus (foot on Sway) that already holds the
// user's own "Note: " on its line: a dictation's final text (its live
// partials cannot be checked there), a retype as a rephrase does it, and an
// erase, each with combining marks, ZWJ emoji and a Devanagari conjunct. The
// program behind the terminal edits the line: bash's readline, which erases
// a character with the marks after it, or the kernel's line editing under
// `cat`, which erases one code point. Each step ends the line, and the line
// as the program received it is read from a file: the user's text is never
// touched, and a step that reports success left exactly its text.
class WaylandTerminal : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (session->missing()) GTEST_SKIP() << session->failure();
    ASSERT_TRUE(session->ok()) << session->failure();
    // Only the virtual keyboard types every character as itself.
    if (session->compositor() != Compositor::sway) GTEST_SKIP() << "keys of any character need Sway's virtual keyboard";
  }
};

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_P(WaylandTerminal, KeepsTheUsersTextThroughFinalRetypeAndErase) {
  namespace fs = std::filesystem;
  const fs::path dir = session->runtimeDir() / ("foot-" + GetParam());
  fs::create_directories(dir);
  const fs::path out = dir / "typed.txt";
  const fs::path ready = dir / "ready";
  // A run before in this session left its files.
  fs::remove(out);
  fs::remove(ready);
  const std::string script =
      GetParam() == "cat" ? "touch '" + ready.string() + "'; exec cat > '" + out.string() + "'"
                          : "touch '" + ready.string() + "'; while IFS= read -r -e line; do printf '%s\\n' \"$line\" >> '" +
                                out.string() + "'; done";
  testing::ProcessOptions p;
  p.environment = session->environment();
  p.environment["LANG"] = "C.UTF-8";
  p.environment["LC_ALL"] = "C.UTF-8";
  p.logFile = (dir / "foot.log").string();
  std::vector<std::string> argv{"foot", "bash", "--norc", "-c", script};
  if (GetParam() == "cat") argv = {"foot", "sh", "-c", script};
  ChildProcess foot(argv, p);
  auto windows = SwayWindowFocus::open(session->environment().at("SWAYSOCK"));
  ASSERT_TRUE(windows);
  ASSERT_TRUE(waitFor([&] { return fs::exists(ready); }, kAppear)) << "the terminal's program never started";
  ASSERT_TRUE(waitFor([&] { return windows->focused() && windows->focused()->pid == foot.pid(); }, kAppear))
      << "the terminal never got the focus";

  WaylandTextInjectorBackend backend(WtypeKeyboard::find(), std::move(windows));
  TextInjector injector(TypingConfiguration::defaults(), backend);
  const std::string note = "Note: ";
  const std::string emoji = "\U0001F469\u200D\U0001F4BB \U0001F44D\U0001F3FD";
  const std::string final = "The quick brown cafe\u0301, Stra\u00dfe " + emoji + " \u0915\u094D\u0937\u093F.";
  const std::string answer = "Another line: Gr\u00fc\u00dfe, \u0451\u043b\u043a\u0430 \u20ac " + emoji + " \u0915\u094D\u0937\u093F.";
  std::string expected;
  auto userTypes = [&](const std::string& text) {
    ASSERT_EQ(testing::runCommand({"wtype", "--", text}, nullptr, session->environment()), 0);
  };
  // Ends the line; the program shows it as `line`.
  auto endLine = [&](const std::string& line) {
    ASSERT_TRUE(injector.inject("\n"));
    expected += text::canonicallyComposed(line) + "\n";
    waitFor([&] { return fileText(out) == expected; });
    EXPECT_EQ(fileText(out), expected);
  };

  testing::runUsersTextSteps(injector, {note, emoji, final, answer, [&] { userTypes(note); }, endLine});
  if (HasFatalFailure()) return;

  // Keys erase nothing they did not type on this line: not across a line
  // the program has taken, not what another backend typed.
  userTypes(note);
  EXPECT_FALSE(injector.replaceLastPartial(".\n", "")) << "an erase reached into a line the program has taken";
  WaylandTextInjectorBackend other(WtypeKeyboard::find(), SwayWindowFocus::open(session->environment().at("SWAYSOCK")));
  TextInjector otherInjector(TypingConfiguration::defaults(), other);
  EXPECT_FALSE(otherInjector.replaceLastPartial("e: ", ""));
  endLine(note);
}

INSTANTIATE_TEST_SUITE_P(Programs, WaylandTerminal, ::testing::Values("readline", "cat"),
                         [](const auto& info) { return info.param; });

// AbiWord as a native Wayland client: its document shows no accessible text,
// and it loses BackSpaces that come while it is still busy with the last
// key. After the user's "Note: ", a text typed as keys, a retype and an
// erase leave exactly their text, read from the file it saves on Ctrl+S.
TEST(WaylandAbiWord, KeepsEveryBackSpaceOfARetypeAndAnErase) {
  namespace fs = std::filesystem;
  if (session->missing()) GTEST_SKIP() << session->failure();
  ASSERT_TRUE(session->ok()) << session->failure();
  if (session->compositor() != Compositor::sway) GTEST_SKIP() << "keys of any character need Sway's virtual keyboard";
  const fs::path dir = session->runtimeDir() / "abiword";
  fs::create_directories(dir);
  const fs::path document = dir / "note.txt";
  std::ofstream(document) << "";
  testing::ProcessOptions p;
  p.environment = session->environment();
  p.environment["XDG_CONFIG_HOME"] = (dir / "config").string();
  p.logFile = (dir / "abiword.log").string();
  ChildProcess abiword({"abiword", document.string()}, p);
  auto windows = SwayWindowFocus::open(session->environment().at("SWAYSOCK"));
  ASSERT_TRUE(windows);
  ASSERT_TRUE(waitFor([&] { return windows->focused() && windows->focused()->pid == abiword.pid(); }))
      << "AbiWord's window never got the focus";

  WaylandTextInjectorBackend backend(WtypeKeyboard::find(), std::move(windows));
  TextInjector injector(TypingConfiguration::defaults(), backend);
  auto userTypes = [&](const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"wtype"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    ASSERT_EQ(testing::runCommand(argv, nullptr, session->environment()), 0);
  };
  // Its title starts with "*" while the document has unsaved changes; a
  // Ctrl+S that came while it was busy is pressed again.
  auto savedShows = [&](const std::string& expected) {
    auto unsaved = [&] {
      std::string tree;
      testing::runCommand({"swaymsg", "-t", "get_tree"}, &tree, session->environment());
      return tree.find("\"*note.txt") != std::string::npos;
    };
    auto pressed = std::chrono::steady_clock::time_point{};
    waitFor([&] {
      if (!unsaved()) return fileText(document) == expected;
      if (std::chrono::steady_clock::now() - pressed > std::chrono::seconds(1)) {
        userTypes({"-M", "ctrl", "s", "-m", "ctrl"});
        pressed = std::chrono::steady_clock::now();
      }
      return false;
    });
    EXPECT_EQ(fileText(document), expected);
  };
  const std::string note = "Note: ";
  const std::string final = "The quick brown caf\u00e9, Stra\u00dfe \U0001F44D\U0001F3FD \u0915\u094D\u0937\u093F.";
  const std::string answer = "Another line: Gr\u00fc\u00dfe, \u0451\u043b\u043a\u0430 \u20ac.";
  userTypes({"--", note});
  ASSERT_TRUE(injector.inject(final));
  ASSERT_TRUE(injector.eraseAndInject(final, answer)) << "retype reported failure";
  savedShows(note + answer);
  ASSERT_TRUE(injector.replaceLastPartial(answer, "")) << "erase reported failure";
  savedShows(note);
}

}  // namespace
}  // namespace quendrix
