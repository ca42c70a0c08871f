// Process entry, the one code that knows every layer: the command line, one
// instance per user session, the main-thread executor over the Qt event loop,
// the composition root, and the user interface over it.

#include <QApplication>

#include "App/AppContainer.h"
#include "App/Instance/CommandLine.h"
#include "App/Instance/RunTrigger.h"
#include "App/Instance/SingleInstance.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/QtMainExecutor.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "UI/UserInterface.h"

int main(int argc, char** argv) {
  // A command-line trigger goes to the running instance and ends here.
  if (const auto handled = quendrix::runCommandLine(argc, argv)) return *handled;
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quendrix");
  QApplication::setDesktopFileName("org.quendrix.Quendrix");
  // A tray application: closing a window never ends the process.
  QApplication::setQuitOnLastWindowClosed(false);

  // A second launch opens the running instance's popover instead. Claimed
  // in one step, before anything is read.
  auto instance = quendrix::SingleInstance::claim(quendrix::InstanceRequest{});
  if (!instance.instance) return quendrix::exitWith(instance.reply);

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
  instance.instance->serve([&](const quendrix::InstanceRequest& request) -> quendrix::InstanceReply {
    if (request.trigger) return quendrix::runTrigger(*request.trigger, container.viewModel(), container.coordinator());
    userInterface.showPopover();
    return {};
  });
  quendrix::writeSystemLog("[Quendrix] started");
  return QApplication::exec();
}
