// Process entry: one instance per user session, the main-thread executor over
// the Qt event loop, the composition root, and the user interface over it.

#include <QApplication>

#include "App/AppContainer.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/QtMainExecutor.h"
#include "App/SessionAdapters.h"
#include "App/SingleInstance.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "UI/UserInterface.h"

int main(int argc, char** argv) {
  quendrix::preferXWaylandForTheUserInterface(quendrix::SessionEnvironment::current());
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
  // Permissions are polled only while one of our windows is active (the
  // popover is open), as a tray application has no other "active" time;
  // at rest nothing is probed.
  auto followActivation = [&container](Qt::ApplicationState state) {
    container.permissions().setApplicationActive(state == Qt::ApplicationActive);
  };
  QObject::connect(&app, &QGuiApplication::applicationStateChanged, &app, followActivation);
  followActivation(QGuiApplication::applicationState());
  if (!instance.listen([&userInterface] { userInterface.showPopover(); })) {
    quendrix::writeSystemLog("[Quendrix] could not claim the single-instance socket");
  }
  quendrix::writeSystemLog("[Quendrix] started");
  return QApplication::exec();
}
