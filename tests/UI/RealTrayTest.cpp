// The tray icon in a real tray: a private Xvfb display with trayer as the
// XEmbed tray host, both started here and stopped by PID. Clicking the icon
// opens the popover under it, Escape closes it, and the icon drawn in the tray
// changes with the dictation state.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::ChildProcess;
using testing::DesktopSession;

TEST(RealTray, ClickOpensEscapeClosesAndTheIconFollowsTheState) {
  for (const char* program : {"Xvfb", "dbus-daemon", "trayer", "xdotool"}) {
    if (!testing::haveProgram(program)) GTEST_SKIP() << program << " is not installed";
  }
  DesktopSession desktop;
  ASSERT_TRUE(desktop.ok()) << desktop.failure();
  std::map<std::string, std::string> env = desktop.environment();

  testing::ProcessOptions trayerOptions;
  trayerOptions.environment = env;
  ChildProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "24",
                       "--tint", "0xffffff", "--transparent", "false"},
                      trayerOptions);

  testing::TempDir dir;
  const auto fifo = dir / "commands";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  testing::ProcessOptions hostOptions;
  hostOptions.environment = env;
  hostOptions.environment["QT_QPA_PLATFORM"] = "xcb";
  hostOptions.environment["XDG_DATA_HOME"] = (dir / "data").string();
  hostOptions.environment["XDG_CONFIG_HOME"] = (dir / "config").string();
  hostOptions.reportFd = 3;
  hostOptions.logFile = (dir / "host.log").string();
  ChildProcess host({UI_TRAY_HOST, fifo.string()}, hostOptions);

  ASSERT_EQ(host.readLine(), "tray");
  const std::string geometryLine = host.readLine();
  int x = 0, y = 0, w = 0, h = 0;
  ASSERT_EQ(std::sscanf(geometryLine.c_str(), "geometry %d %d %d %d", &x, &y, &w, &h), 4) << geometryLine;
  ASSERT_GT(w, 0);

  // A click on the icon opens the popover below it (the tray is at the top).
  const std::string cx = std::to_string(x + w / 2), cy = std::to_string(y + h / 2);
  ASSERT_EQ(testing::runCommand({"xdotool", "mousemove", "--sync", cx, cy, "click", "1"}, nullptr, env), 0);
  const std::string shown = host.readLine();
  int px = 0, py = 0;
  ASSERT_EQ(std::sscanf(shown.c_str(), "shown %d %d", &px, &py), 2) << shown;
  EXPECT_GE(py, y + h);
  EXPECT_LE(px + 380, 1280);

  // Escape closes it.
  ASSERT_EQ(testing::runCommand({"xdotool", "key", "Escape"}, nullptr, env), 0);
  EXPECT_EQ(host.readLine(), "hidden");

  // The icon follows the dictation state, as drawn in the tray.
  std::ofstream commands(fifo);
  std::map<std::string, int> brightness;
  for (const char* state : {"recording", "idle", "transcribing", "error"}) {
    commands << "state " << state << std::endl;
    std::istringstream line(host.readLine());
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

  host.stop();
  trayer.stop();
}

}  // namespace
}  // namespace quendrix
