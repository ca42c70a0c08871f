// The tray icon in a real tray: a private Xvfb display with trayer as the
// XEmbed tray host, both started here and stopped by PID, on a 1280x720
// screen. Clicking the icon opens the popover under it (beside the icon, never
// over it), Escape closes it, the icon drawn in the tray changes with the
// dictation state, and a tray that comes after the start takes over.

#include <sys/stat.h>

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
    const std::string line = host->readLine(std::chrono::seconds(30));
    EXPECT_EQ(std::sscanf(line.c_str(), "geometry %d %d %d %d", &g.x, &g.y, &g.w, &g.h), 4) << line;
    return g;
  }

  // Clicks the icon; the popover opens below it, beside the icon, on screen.
  void clickOpensThePopoverUnderTheIcon(const Box& icon) {
    const std::string cx = std::to_string(icon.x + icon.w / 2), cy = std::to_string(icon.y + icon.h / 2);
    ASSERT_EQ(testing::runCommand({"xdotool", "mousemove", "--sync", cx, cy, "click", "1"}, nullptr, env), 0);
    const std::string shown = host->readLine(std::chrono::seconds(30));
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

  ASSERT_EQ(host->readLine(std::chrono::seconds(30)), "tray");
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
  EXPECT_EQ(host->readLine(std::chrono::seconds(30)), "tray");
  host->stop();
  trayer->stop();

  // After the wait: the window opens, then the tray comes and takes over.
  ASSERT_NO_FATAL_FAILURE(startHost("300"));
  const std::string window = host->readLine(std::chrono::seconds(30));
  EXPECT_EQ(window.rfind("shown ", 0), 0u) << window;
  startTrayer();
  EXPECT_EQ(host->readLine(std::chrono::seconds(30)), "hidden");
  EXPECT_EQ(host->readLine(std::chrono::seconds(30)), "tray");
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
  const std::string window = host->readLine(std::chrono::seconds(30));
  EXPECT_EQ(window.rfind("shown ", 0), 0u) << window;

  testing::ProcessOptions watcherOptions;
  watcherOptions.environment = env;
  watcherOptions.reportFd = 3;
  ChildProcess watcher({UI_FAKE_SNI_WATCHER}, watcherOptions);
  ASSERT_EQ(watcher.readLine(std::chrono::seconds(30)), "watching");
  EXPECT_EQ(host->readLine(std::chrono::seconds(30)), "hidden");
  EXPECT_EQ(host->readLine(std::chrono::seconds(30)), "tray");
  const std::string item = watcher.readLine(std::chrono::seconds(30));
  EXPECT_EQ(item.rfind("item ", 0), 0u) << item;
  host->stop();
  watcher.stop();
}

}  // namespace
}  // namespace quendrix
