// The tray icon in a real tray: a private Xvfb display with trayer as the
// XEmbed tray host, both started here and stopped by PID, on a 1280x720
// screen. Clicking the icon opens the popover under it (beside the icon, never
// over it), Escape closes it, the icon drawn in the tray changes with the
// dictation state, and a tray that comes after the start takes over. Without
// a tray, the window (framed by openbox) fits the screen.

#include <sys/stat.h>
#include <xcb/xcb.h>

#include <cstdint>
#include <cstring>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <thread>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::ChildProcess;
using testing::DesktopSession;

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
};

// A private display with a session bus, trayer when asked, and the host.
class RealTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"Xvfb", "dbus-daemon", "trayer", "xdotool"}) {
      if (!testing::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
    }
  }

  // 1280x720, the smallest common laptop screen; trayer sets no work area
  // without a window manager, so its panel reserves no space.
  void startDesktop() {
    testing::DesktopOptions options;
    options.screen = "1280x720x24";
    desktop = std::make_unique<DesktopSession>(options);
    ASSERT_TRUE(desktop->ok()) << desktop->failure();
    env = desktop->environment();
  }

  void startTrayer() {
    testing::ProcessOptions trayerOptions;
    trayerOptions.environment = env;
    trayer = std::make_unique<ChildProcess>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height",
                                 "24", "--tint", "0xffffff", "--transparent", "false"},
        trayerOptions);
  }

  void startHost(const std::string& waitMs = "20000") {
    fifo = dir / ("commands" + waitMs);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    testing::ProcessOptions hostOptions;
    hostOptions.environment = env;
    hostOptions.environment["QT_QPA_PLATFORM"] = "xcb";
    hostOptions.environment["XDG_DATA_HOME"] = (dir / "data").string();
    hostOptions.environment["XDG_CONFIG_HOME"] = (dir / "config").string();
    hostOptions.reportFd = 3;
    hostOptions.logFile = (dir / ("host" + waitMs + ".log")).string();
    host = std::make_unique<ChildProcess>(std::vector<std::string>{UI_TRAY_HOST, fifo.string(), waitMs}, hostOptions);
  }

  // The icon's geometry once the tray has placed it.
  Box iconGeometry() {
    Box g;
    const std::string line = host->readLine();
    EXPECT_EQ(std::sscanf(line.c_str(), "geometry %d %d %d %d", &g.x, &g.y, &g.w, &g.h), 4) << line;
    return g;
  }

  // Clicks the icon; the popover opens below it, beside the icon, on screen.
  void clickOpensThePopoverUnderTheIcon(const Box& icon) {
    const std::string cx = std::to_string(icon.x + icon.w / 2), cy = std::to_string(icon.y + icon.h / 2);
    ASSERT_EQ(testing::runCommand({"xdotool", "mousemove", "--sync", cx, cy, "click", "1"}, nullptr, env), 0);
    const std::string shown = host->readLine();
    Box popover;
    ASSERT_EQ(std::sscanf(shown.c_str(), "shown %d %d %d %d", &popover.x, &popover.y, &popover.w, &popover.h), 4)
        << shown;
    EXPECT_GE(popover.y, icon.y + icon.h);  // never over the icon
    EXPECT_LE(popover.x + popover.w, 1280);
    EXPECT_LE(popover.y + popover.h, 720);
    EXPECT_GT(popover.h, 600);
  }

  void TearDown() override {
    if (!HasFailure()) return;
    // What the hosts said, to see why.
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      if (entry.path().extension() != ".log") continue;
      std::ifstream in(entry.path());
      std::cerr << "== " << entry.path().filename().string() << "\n" << in.rdbuf() << "\n";
    }
  }

  std::unique_ptr<DesktopSession> desktop;
  std::map<std::string, std::string> env;
  testing::TempDir dir;
  std::filesystem::path fifo;
  std::unique_ptr<ChildProcess> trayer;
  std::unique_ptr<ChildProcess> host;
};

TEST_F(RealTrayTest, ClickOpensEscapeClosesAndTheIconFollowsTheState) {
  ASSERT_NO_FATAL_FAILURE(startDesktop());
  startTrayer();
  ASSERT_NO_FATAL_FAILURE(startHost());

  ASSERT_EQ(host->readLine(), "tray");
  const Box icon = iconGeometry();
  ASSERT_GT(icon.w, 0);
  ASSERT_NO_FATAL_FAILURE(clickOpensThePopoverUnderTheIcon(icon));

  // Escape closes it.
  ASSERT_EQ(testing::runCommand({"xdotool", "key", "Escape"}, nullptr, env), 0);
  EXPECT_EQ(host->readLine(), "hidden");

  // The icon follows the dictation state, as drawn in the tray.
  std::ofstream commands(fifo);
  std::map<std::string, int> brightness;
  for (const char* state : {"recording", "idle", "transcribing", "error"}) {
    commands << "state " << state << std::endl;
    std::istringstream line(host->readLine());
    std::string word, path;
    int value = -1;
    line >> word >> path >> value;
    EXPECT_EQ(word, "icon");
    EXPECT_EQ(path, std::string(":/quendrix/tray/") + state + "-light.svg");
    brightness[state] = value;
  }
  // The recording dot fills the middle of the icon; the idle ring leaves it empty.
  EXPECT_GE(brightness["recording"], 0);
  EXPECT_LT(brightness["recording"] + 80, brightness["idle"])
      << "recording " << brightness["recording"] << ", idle " << brightness["idle"];

  host->stop();
  trayer->stop();
}

// Started at login before the panel: the application waits for the tray, and
// a tray that comes after the wait still takes over from the window.
TEST_F(RealTrayTest, TheTrayMayComeAfterTheStart) {
  ASSERT_NO_FATAL_FAILURE(startDesktop());

  // Within the wait: no window, only the icon.
  ASSERT_NO_FATAL_FAILURE(startHost("60000"));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  startTrayer();
  EXPECT_EQ(host->readLine(), "tray");
  host->stop();
  trayer->stop();

  // After the wait: the window opens, then the tray comes and takes over.
  ASSERT_NO_FATAL_FAILURE(startHost("300"));
  const std::string window = host->readLine();
  EXPECT_EQ(window.rfind("shown ", 0), 0u) << window;
  startTrayer();
  EXPECT_EQ(host->readLine(), "hidden");
  EXPECT_EQ(host->readLine(), "tray");
  const Box icon = iconGeometry();
  ASSERT_GT(icon.w, 0);
  ASSERT_NO_FATAL_FAILURE(clickOpensThePopoverUnderTheIcon(icon));
  host->stop();
  trayer->stop();
}

// A panel whose tray is a StatusNotifierWatcher on the bus, coming after the
// start: the window gives way to an item registered with the watcher.
TEST_F(RealTrayTest, AStatusNotifierWatcherThatComesLateTakesOver) {
  ASSERT_NO_FATAL_FAILURE(startDesktop());
  ASSERT_NO_FATAL_FAILURE(startHost("300"));
  const std::string window = host->readLine();
  EXPECT_EQ(window.rfind("shown ", 0), 0u) << window;

  // A panel's StatusNotifierWatcher with its host.
  testing::ProcessOptions watcherOptions;
  watcherOptions.environment = env;
  watcherOptions.reportFd = 3;
  ChildProcess watcher({"/usr/bin/python3", std::string(QUENDRIX_TEST_SUPPORT_DIR) + "/sni_watcher.py"},
                       watcherOptions);
  ASSERT_EQ(watcher.readLine(), "ready");
  EXPECT_EQ(host->readLine(), "hidden");
  EXPECT_EQ(host->readLine(), "tray");
  const std::string item = watcher.readLine();
  EXPECT_EQ(item.rfind("item ", 0), 0u) << item;
  host->stop();
  watcher.stop();
}

// Sets the XEmbed tray's _NET_SYSTEM_TRAY_COLORS on its manager window, as a
// panel that says its colours does: `foreground` is the grey (0..65535) the
// panel draws its own symbols in.
bool setTrayColours(const std::string& display, std::uint32_t foreground) {
  xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(connection)) return false;
  auto atom = [&](const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : XCB_ATOM_NONE;
    free(reply);
    return found;
  };
  xcb_get_selection_owner_reply_t* owner = xcb_get_selection_owner_reply(
      connection, xcb_get_selection_owner(connection, atom("_NET_SYSTEM_TRAY_S0")), nullptr);
  const bool found = owner && owner->owner != XCB_NONE;
  if (found) {
    // Foreground, error, warning and success, each red, green and blue.
    const std::uint32_t colours[12] = {foreground, foreground, foreground, 65535, 0, 0, 65535, 65535, 0, 0, 65535, 0};
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, owner->owner, atom("_NET_SYSTEM_TRAY_COLORS"),
                        XCB_ATOM_CARDINAL, 32, 12, colours);
    // A round trip: the server has stored it before the host is told anything.
    free(xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr));
  }
  free(owner);
  xcb_disconnect(connection);
  return found;
}

// A dark panel that says so gets the light icons, whatever the desktop's
// appearance (here light: no settings portal runs).
TEST_F(RealTrayTest, APanelThatSaysItsColoursChoosesTheIcon) {
  ASSERT_NO_FATAL_FAILURE(startDesktop());
  startTrayer();
  ASSERT_NO_FATAL_FAILURE(startHost());
  ASSERT_EQ(host->readLine(), "tray");
  ASSERT_TRUE(setTrayColours(env.at("DISPLAY"), 0xf0f0));
  std::ofstream commands(fifo);
  for (const char* state : {"recording", "idle"}) {
    commands << "state " << state << std::endl;
    std::string line;
    do {
      line = host->readLine();
    } while (line.rfind("geometry ", 0) == 0);
    std::istringstream words(line);
    std::string word, path;
    words >> word >> path;
    EXPECT_EQ(path, std::string(":/quendrix/tray/") + state + "-dark.svg") << line;
  }
  host->stop();
  trayer->stop();
}

// Without a tray, under a window manager that frames windows with a title
// bar: the window, frame included, stays on the 720-pixel screen.
TEST_F(RealTrayTest, WithoutATrayTheFramedWindowFitsTheScreen) {
  if (!testing::haveProgram("openbox") || !testing::haveProgram("xprop")) GTEST_SKIP() << "openbox or xprop missing";
  ASSERT_NO_FATAL_FAILURE(startDesktop());
  testing::ProcessOptions wmOptions;
  wmOptions.environment = env;
  wmOptions.logFile = (dir / "openbox.log").string();
  ChildProcess wm({"openbox", "--sm-disable"}, wmOptions);
  // The window manager is up once it names itself on the root window.
  bool managed = false;
  const auto deadline = std::chrono::steady_clock::now() + testing::kMustHappenWithin;
  while (!managed && std::chrono::steady_clock::now() < deadline) {
    std::string out;
    managed = testing::runCommand({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, &out, env) == 0 &&
              out.find("window id") != std::string::npos;
    if (!managed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(managed);

  ASSERT_NO_FATAL_FAILURE(startHost("0"));
  const std::string shown = host->readLine();
  ASSERT_EQ(shown.rfind("shown ", 0), 0u) << shown;
  // Framed, placed and fitted: the frame arrives after the window is shown.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::ofstream commands(fifo);
  commands << "frame" << std::endl;
  const std::string line = host->readLine();
  Box frame;
  ASSERT_EQ(std::sscanf(line.c_str(), "frame %d %d %d %d", &frame.x, &frame.y, &frame.w, &frame.h), 4) << line;
  EXPECT_GT(frame.h, 380) << line;  // a window manager's frame around the popover's content
  EXPECT_GE(frame.y, 0) << line;
  EXPECT_LE(frame.y + frame.h, 720) << line;
  host->stop();
  wm.stop();
}

}  // namespace
}  // namespace quendrix
