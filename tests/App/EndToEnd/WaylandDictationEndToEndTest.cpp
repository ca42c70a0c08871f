// Whole dictations with the real application binary in private headless
// Wayland sessions: the microphone of a private PulseAudio daemon, a GTK
// field that echoes its text, and the model that says a known sentence.
// On Plasma (kwin with KDE's portal) the shortcut is held through the
// desktop's GlobalShortcuts portal, pressed through its RemoteDesktop portal.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AtspiProbe.h"
#include "ChildProcess.h"
#include "GeneratedDictation.h"
#include "Platform/ModelDownload/ModelDownload.h"
#include "Platform/Sway/SwayWindowFocus.h"
#include "PulseAudioServer.h"
#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"
#include "WaylandSession.h"

namespace quendrix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

GeneratedDictation& fixtures() {
  static GeneratedDictation made;
  return made;
}

class WaylandDictation : public ::testing::Test {
 protected:
  void start(Compositor compositor) {
    ASSERT_TRUE(fixtures().failure.empty()) << fixtures().failure;
    session_ = std::make_unique<WaylandSession>(compositor);
    if (session_->missing()) GTEST_SKIP() << session_->failure();
    ASSERT_TRUE(session_->ok()) << session_->failure();
    ASSERT_TRUE(audio_.ready()) << audio_.log();
    environment_ = session_->environment();
    for (const auto& [key, value] : audio_.environment()) {
      if (key == "PULSE_SERVER") environment_[key] = value;
    }
    fixtures().preparePrivateHome(home_.path(), environment_);
  }

  void storeHotkey(const std::string& hotkey, StreamingMode streaming = StreamingMode::off) {
    ProfileStore store(home_ / "data" / "Quendrix" / "profiles.json");
    (void)store.load();
    Profile profile = store.profiles().front();
    profile.streamingMode = streaming;
    ASSERT_TRUE(store.update(profile));
    ASSERT_TRUE(store.save());
    UserDefaults defaults(home_ / "config" / "Quendrix" / "user-defaults.json");
    ASSERT_TRUE(defaults.set(std::string(GlobalShortcuts::kDefaultsKeyPrefix) + profile.hotkey, hotkey));
    ASSERT_TRUE(defaults.set("quendrix.dictationDiagnosticsEnabled", true));
  }

  // A panel's tray watcher first, so the application shows a tray icon (a
  // StatusNotifierItem) and opens no popover window at start; then the
  // application; then the field, whose new window the compositor activates.
  void startApplicationAndField(std::vector<std::string> fieldCommand = {}) {
    ProcessOptions tray;
    tray.environment = environment_;
    tray.reportFd = 3;
    tray_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(QUENDRIX_TEST_SUPPORT_DIR) + "/sni_watcher.py"},
        tray);
    ASSERT_EQ(tray_->readLine(), "ready");
    ProcessOptions options;
    options.environment = environment_;
    options.logFile = (home_ / "quendrix.log").string();
    app_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_BINARY}, options);
    // Ready once it answers later launches: it owns its name on the bus (or
    // listens on its socket).
    const fs::path socket = session_->runtimeDir() / "org.quendrix.Quendrix.socket";
    ASSERT_TRUE(waitFor(
        [&] { return fs::exists(socket) || session_->busNameHasOwner("org.quendrix.Quendrix") || !app_->running(); },
        120s))
        << log();
    ASSERT_TRUE(app_->running()) << log();
    // The tray icon registered with the panel.
    EXPECT_EQ(tray_->readLine(60s).rfind("item ", 0), 0u);
    ProcessOptions field;
    field.environment = environment_;
    field.reportFd = 3;
    if (!fieldCommand.empty()) {
      // A program off the accessibility bus (a terminal): focused once the
      // compositor says its window is.
      field.reportFd.reset();
      field.logFile = (home_ / "field.log").string();
      field_ = std::make_unique<ChildProcess>(fieldCommand, field);
      ASSERT_TRUE(waitFor([&] { return focusedWindowPid() == field_->pid(); }, 60s))
          << "the field's window never got the focus";
      return;
    }
    field_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", QUENDRIX_WAYLAND_TARGET, "gtk3", "field", "--echo"}, field);
    ASSERT_EQ(field_->readLine(60s), "ready");
    // The field's window must be the active one before anything is said.
    session_->exportToThisProcess();
    ASSERT_TRUE(AtspiProbe::connect());
    ASSERT_TRUE(waitFor([&] { return AtspiProbe::windowActive(field_->pid()); }, 60s))
        << "the field's window never became active";
  }

  // Sway's focused window's process, or 0.
  pid_t focusedWindowPid() {
    if (!windows_) windows_ = SwayWindowFocus::open(environment_.at("SWAYSOCK"));
    const auto window = windows_ ? windows_->focused() : std::nullopt;
    return window ? window->pid : 0;
  }

  // An echoing GTK field in a window of its own, shown before the field the
  // dictation is for; `ready` once it shows.
  std::unique_ptr<ChildProcess> startOtherWindow() {
    ProcessOptions other;
    other.environment = environment_;
    other.reportFd = 3;
    auto window = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", QUENDRIX_WAYLAND_TARGET, "gtk3", "other", "--echo"}, other);
    EXPECT_EQ(window->readLine(60s), "ready");
    return window;
  }

  bool fieldShows(const std::string& expected, std::chrono::seconds limit = 90s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string line = field_->readLine(1s);
      if (line.rfind("text:", 0) == 0) {
        seen_ = line.substr(5);
        if (seen_ == expected) return true;
      }
    }
    return false;
  }

  // The dictation traces, on once the test turned them on.
  std::string debugLog() const {
    std::ifstream in(home_ / "data" / "Quendrix" / "quendrix-debug.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string log() const {
    std::ifstream in(home_ / "quendrix.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  void dictateByCommands(Compositor compositor, const std::string& begin, const std::string& end);
  // One dictation by the bound commands in the running application.
  void dictateAgain(const std::string& begin = "--press", const std::string& end = "--release");

  void TearDown() override {
    if (app_) app_->stop();
    field_.reset();
    tray_.reset();
  }

  std::unique_ptr<SwayWindowFocus> windows_;

  std::unique_ptr<WaylandSession> session_;
  PulseAudioServer audio_{PulseAudioServer::Microphone::virtualMicrophone};
  TempDir home_;
  std::map<std::string, std::string> environment_;
  std::unique_ptr<ChildProcess> tray_;
  std::unique_ptr<ChildProcess> app_;
  std::unique_ptr<ChildProcess> field_;
  std::string seen_;
};

TEST_F(WaylandDictation, PlasmaHoldingThePortalShortcutTypesTheSentence) {
  start(Compositor::kwin);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(session_->startPortal());
  storeHotkey("Ctrl+Alt+D");
  startApplicationAndField();
  if (HasFatalFailure()) return;

  // Ctrl, Alt and d held through the speech.
  ProcessOptions p;
  p.reportFd = 3;
  p.environment = environment_;
  p.logFile = (home_ / "hold.log").string();
  ChildProcess hold({"/usr/bin/python3", std::string(QUENDRIX_TEST_SUPPORT_DIR) + "/portal_hold_keys.py", "4",
                     "ffe3", "ffe9", "64"},
                    p);
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(audio_.playIntoMicrophone(fixtures().speech), 0);
  ASSERT_EQ(hold.readLine(90s), "done");
  EXPECT_TRUE(fieldShows(kSentence)) << "field showed: " << seen_ << "\n" << log();
}

// Runs `quendrix ARGUMENT` as the desktop would for a bound key: it hands
// the trigger to the running instance and ends.
int trigger(const std::map<std::string, std::string>& environment, const std::string& argument) {
  ProcessOptions options;
  options.environment = environment;
  ChildProcess command({QUENDRIX_BINARY, argument}, options);
  return command.wait(60s).value_or(-1);
}

// One dictation driven by the commands a desktop's key bindings run:
// `begin` when the key goes down, `end` when the dictation should finish.
void WaylandDictation::dictateByCommands(Compositor compositor, const std::string& begin, const std::string& end) {
  if (!session_) start(compositor);
  if (IsSkipped() || HasFatalFailure()) return;
  storeHotkey("Ctrl+Alt+Space");
  startApplicationAndField();
  if (HasFatalFailure()) return;
  dictateAgain(begin, end);
  EXPECT_TRUE(fieldShows(kSentence)) << "field showed: " << seen_ << "\n" << log();
}

void WaylandDictation::dictateAgain(const std::string& begin, const std::string& end) {
  ASSERT_EQ(trigger(environment_, begin), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(audio_.playIntoMicrophone(fixtures().speech), 0);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(trigger(environment_, end), 0);
}

// GNOME runs a custom shortcut's command at the press only: toggle mode.
// KDE's portal backend runs beside GNOME's, as where a KDE application
// brought it in.
TEST_F(WaylandDictation, GnomeToggleCommandsTypeTheSentence) {
  start(Compositor::mutter);
  if (IsSkipped() || HasFatalFailure()) return;
  ASSERT_TRUE(session_->startPortal(/*alsoKde=*/true)) << "the desktop portal did not come up";
  dictateByCommands(Compositor::mutter, "--toggle", "--toggle");
}

// GNOME without a tray: Quendrix opens its popover as a window soon after it
// starts, and that window becomes the active one over the field the user was
// in. Our own window is never where the text goes: the field gets it.
TEST_F(WaylandDictation, GnomeOwnWindowActiveTheFieldGetsTheText) {
  start(Compositor::mutter);
  if (IsSkipped() || HasFatalFailure()) return;
  // A live profile, as where the first dictation after the start was lost.
  storeHotkey("Ctrl+Alt+Space", StreamingMode::liveReplace);
  ProcessOptions field;
  field.environment = environment_;
  field.reportFd = 3;
  field_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", QUENDRIX_WAYLAND_TARGET, "gtk3", "field", "--echo"}, field);
  ASSERT_EQ(field_->readLine(60s), "ready");
  session_->exportToThisProcess();
  ASSERT_TRUE(AtspiProbe::connect());
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::windowActive(field_->pid()); }, 60s));
  ProcessOptions options;
  options.environment = environment_;
  options.logFile = (home_ / "quendrix.log").string();
  app_ = std::make_unique<ChildProcess>(std::vector<std::string>{QUENDRIX_BINARY}, options);
  ASSERT_TRUE(waitFor([&] { return AtspiProbe::windowActive(app_->pid()) || !app_->running(); }, 120s))
      << "Quendrix's window never became the active one";
  ASSERT_TRUE(app_->running());
  dictateAgain("--toggle", "--toggle");
  EXPECT_TRUE(fieldShows(kSentence)) << "field showed: " << seen_;
}

// Sway binds the key's press and its release: hold mode.
TEST_F(WaylandDictation, SwayPressAndReleaseCommandsTypeTheSentence) {
  dictateByCommands(Compositor::sway, "--press", "--release");
}

// A terminal is not on the accessibility bus: Sway's focused window is the
// target, and the keys go in through the virtual keyboard. The terminal's
// line discipline is left raw, so each character reaches the file as typed.
TEST_F(WaylandDictation, SwayTerminalGetsTheSentence) {
  start(Compositor::sway);
  if (IsSkipped() || HasFatalFailure()) return;
  if (!haveProgram("foot")) GTEST_SKIP() << "foot is not installed";
  storeHotkey("Ctrl+Alt+Space");
  const fs::path typed = home_ / "terminal.txt";
  startApplicationAndField({"foot", "/bin/sh", "-c", "stty -icanon -echo min 1; exec cat > " + typed.string()});
  if (HasFatalFailure()) return;
  dictateAgain();
  auto contents = [&] {
    std::ifstream in(typed);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_TRUE(waitFor([&] { return contents() == kSentence; }, 90s))
      << "the terminal got: \"" << contents() << "\"\n" << log();
}

// The focus moves to another window right after the key goes up, before
// the release command has reached the instance: the text is for the window
// the user was in at the release, so the other window gets nothing. A second
// dictation in the field shows when the first one has ended.
TEST_F(WaylandDictation, SwayFocusMovingRightAfterTheReleaseTypesNothingElsewhere) {
  start(Compositor::sway);
  if (IsSkipped() || HasFatalFailure()) return;
  storeHotkey("Ctrl+Alt+Space");
  auto other = startOtherWindow();
  startApplicationAndField();
  if (HasFatalFailure()) return;
  const std::string focusOther = "[pid=" + std::to_string(other->pid()) + "] focus";
  const std::string focusField = "[pid=" + std::to_string(field_->pid()) + "] focus";

  ASSERT_EQ(trigger(environment_, "--press"), 0);
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(audio_.playIntoMicrophone(fixtures().speech), 0);
  std::this_thread::sleep_for(300ms);
  {
    ProcessOptions options;
    options.environment = environment_;
    ChildProcess release({QUENDRIX_BINARY, "--release"}, options);
    ASSERT_EQ(session_->swaymsg({focusOther}), 0);
    ASSERT_EQ(release.wait(60s).value_or(-1), 0);
  }
  // The transcript is typed (or kept back) as soon as the engine is done.
  ASSERT_TRUE(waitFor([&] { return debugLog().find("transcribe DONE") != std::string::npos; }, 90s));
  std::string otherText;
  auto readOther = [&] {
    for (std::string line; !(line = other->readLine(100ms)).empty();) {
      if (line.rfind("text:", 0) == 0) otherText = line.substr(5);
    }
    return !otherText.empty();
  };
  waitFor(readOther, 2s);
  EXPECT_EQ(otherText, "") << "the other window got the text";

  ASSERT_EQ(session_->swaymsg({focusField}), 0);
  ASSERT_TRUE(waitFor([&] { return focusedWindowPid() == field_->pid(); }, 60s));
  dictateAgain();
  EXPECT_TRUE(fieldShows(kSentence)) << "field showed: " << seen_;
  readOther();
  EXPECT_EQ(otherText, "") << "the other window got the text";
}

}  // namespace
}  // namespace quendrix::testing
