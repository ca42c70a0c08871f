// Process entry, the one place that knows every layer: the command-line
// triggers, one instance per user session, the main-thread executor over the
// Qt event loop, the composition root, and the user interface over it.

#include <QApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "App/AppContainer.h"
#include "App/Instance/RunTrigger.h"
#include "App/Instance/SingleInstance.h"
#include "App/Instance/TriggerCommand.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/QtMainExecutor.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "UI/UserInterface.h"

namespace {

int exitWith(const quendrix::InstanceReply& reply) {
  if (!reply.message.empty()) std::fprintf(stderr, "quendrix: %s\n", reply.message.c_str());
  return reply.exitStatus;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--help" || arguments[0] == "-h")) {
    std::fputs(quendrix::kTriggerUsage, stdout);
    return 0;
  }
  const auto trigger = quendrix::TriggerCommand::parse(arguments);
  if (!trigger) {
    std::fprintf(stderr, "quendrix: %s\n%s", trigger.error().c_str(), quendrix::kTriggerUsage);
    return quendrix::kExitUsage;
  }
  // A trigger goes to the running instance and never starts the program
  // (nor needs a display).
  if (*trigger) {
    QCoreApplication app(argc, argv);
    return exitWith(quendrix::SingleInstance::send(quendrix::InstanceRequest{**trigger}));
  }

  QApplication app(argc, argv);
  QApplication::setApplicationName("Quendrix");
  QApplication::setDesktopFileName("org.quendrix.Quendrix");
  // A tray application: closing a window never ends the process.
  QApplication::setQuitOnLastWindowClosed(false);

  // Before anything is read: a second launch opens the running instance's
  // popover instead.
  auto claim = quendrix::SingleInstance::claim(quendrix::InstanceRequest{});
  if (!claim.instance) return exitWith(claim.reply);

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
  claim.instance->serve([&](const quendrix::InstanceRequest& request) -> quendrix::InstanceReply {
    if (request.trigger) return quendrix::runTrigger(*request.trigger, container.viewModel(), container.coordinator());
    userInterface.showPopover();
    return {};
  });
  quendrix::writeSystemLog("[Quendrix] started");
  return QApplication::exec();
}
