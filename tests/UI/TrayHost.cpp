// A test program: the tray icon and popover over a real application state, on
// the display it is given, driven by commands and reporting what happens.
//
//   ui-tray-host COMMAND_FIFO [WAIT_MS]
//
// Without a tray at start, the window opens when none has come within WAIT_MS
// (default 20000), as the application does at login.
//
// Reports, one per line on descriptor 3: "tray" (at start or when the tray
// comes later), "geometry X Y W H", "shown X Y W H", "hidden",
// "icon PATH BRIGHTNESS" (the brightness 0..255 of
// the screen's pixels at the middle of the icon, read back from the display).
// Commands, one per line in the FIFO: "state idle|recording|transcribing|error",
// "frame" (answered with "frame X Y W H", the window's frame geometry),
// "shot PNG_PATH" (the whole screen, answered with "shot").

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QScreen>
#include <QSocketNotifier>
#include <QTimer>
#include <cstdio>
#include <string>

#include "App/QtMainExecutor.h"
#include "AppTestDoubles.h"
#include "QuendrixCore/Hotkeys/InMemoryKeyGrabber.h"
#include "QuendrixCore/Hotkeys/StoredGlobalShortcuts.h"
#include "UI/BrandFonts.h"
#include "UI/PopoverView.h"
#include "UI/TrayIcon.h"

namespace {

using namespace quendrix;

void report(const QString& line) {
  const QByteArray bytes = (line + "\n").toUtf8();
  (void)!::write(3, bytes.constData(), static_cast<size_t>(bytes.size()));
}

int brightnessAt(const QRect& icon) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QImage image = screen->grabWindow(0, icon.x(), icon.y(), icon.width(), icon.height()).toImage();
  if (image.isNull()) return -1;
  return qGray(image.pixel(image.width() / 2, image.height() / 2));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) return 2;
  const int waitMs = argc == 3 ? std::atoi(argv[2]) : 20000;
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ui::BrandFonts::registerAll();

  QtMainExecutor executor;
  testing::AppStateFixture state(executor);
  AppViewModel& vm = state.make();
  InMemoryKeyGrabber grabber;
  StoredGlobalShortcuts shortcuts(*state.userDefaults, grabber);

  ui::TrayPopover tray(ui::PopoverContext{vm, state.permissions, shortcuts, nullptr, {}});
  QObject::connect(tray.popover(), &ui::PopoverView::shown, [&] {
    const QRect g = tray.popover()->geometry();
    report(QString("shown %1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
  });
  QObject::connect(tray.popover(), &ui::PopoverView::hidden, [] { report("hidden"); });

  QTimer geometry;
  QObject::connect(&geometry, &QTimer::timeout, [&] {
    const QRect g = tray.tray()->geometry();
    if (!g.isValid() || g.isEmpty()) return;
    geometry.stop();
    report(QString("geometry %1 %2 %3 %4").arg(g.x()).arg(g.y()).arg(g.width()).arg(g.height()));
  });
  auto trayCame = [&] {
    report("tray");
    geometry.start(100);
  };
  if (tray.hasTray()) {
    trayCame();
  } else {
    QObject::connect(&tray, &ui::TrayPopover::trayAppeared, trayCame);
    tray.openWindowUnlessTrayAppears(std::chrono::milliseconds(waitMs));
  }

  const int fifo = ::open(argv[1], O_RDONLY | O_NONBLOCK);
  if (fifo < 0) return 1;
  QSocketNotifier commands(fifo, QSocketNotifier::Read);
  std::string pending;
  QObject::connect(&commands, &QSocketNotifier::activated, [&] {
    char buffer[256];
    const ssize_t n = ::read(fifo, buffer, sizeof buffer);
    if (n > 0) pending.append(buffer, static_cast<size_t>(n));
    for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
      const std::string line = pending.substr(0, end);
      pending.erase(0, end + 1);
      if (line == "state idle") vm.setDictationState(DictationState::idle());
      if (line == "state recording") vm.setDictationState(DictationState::recording());
      if (line == "state transcribing") vm.setDictationState(DictationState::transcribing());
      if (line == "state error") vm.setDictationState(DictationState::error("test"));
      if (line == "frame") {  // the window with the window manager's frame
        const QRect f = tray.popover()->frameGeometry();
        report(QString("frame %1 %2 %3 %4").arg(f.x()).arg(f.y()).arg(f.width()).arg(f.height()));
        continue;
      }
      if (line.rfind("shot ", 0) == 0) {  // the whole screen, for looking at
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(line.substr(5)));
        report("shot");
        continue;
      }
      // Let the tray host redraw the icon, then read it back from the screen.
      QTimer::singleShot(400, [&] {
        report(QString("icon %1 %2").arg(tray.currentIconPath()).arg(brightnessAt(tray.tray()->geometry())));
      });
    }
  });
  return QApplication::exec();
}
