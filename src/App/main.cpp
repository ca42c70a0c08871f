// Process entry: the composition root builds every long-lived service once,
// on the main thread, and hands each its collaborators.

#include <QApplication>

#include "QuendrixCore/Support/SystemLog.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quendrix");
  QApplication::setDesktopFileName("org.quendrix.Quendrix");
  // A tray application: closing a window never ends the process.
  QApplication::setQuitOnLastWindowClosed(false);

  quendrix::writeSystemLog("[Quendrix] started");
  return QApplication::exec();
}
