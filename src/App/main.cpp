// Process entry: one instance per user session, the main-thread executor over
// the Qt event loop, the composition root, and the user interface over it.

#include <QApplication>

#include "App/AppContainer.h"
#include "App/QtMainExecutor.h"
#include "App/SingleInstance.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "UI/UserInterface.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quendrix");
  QApplication::setDesktopFileName("org.quendrix.Quendrix");
  // A tray application: closing a window never ends the process.
  QApplication::setQuitOnLastWindowClosed(false);

  // A second launch opens the running instance's popover instead.
  if (quendrix::SingleInstance::askRunningInstanceToShow()) return 0;
  quendrix::SingleInstance instance;

  quendrix::QtMainExecutor mainExecutor;
  quendrix::AppContainer container(mainExecutor);
  quendrix::ui::UserInterface userInterface(container);
  if (!instance.listen([&userInterface] { userInterface.showPopover(); })) {
    quendrix::writeSystemLog("[Quendrix] could not claim the single-instance socket");
  }
  quendrix::writeSystemLog("[Quendrix] started");
  return QApplication::exec();
}
