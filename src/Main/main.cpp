// Process entry, the one code that knows every layer: the command line, one
// instance per user session, the main-thread executor over the Qt event loop,
// the composition root, and the user interface over it.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#include <QApplication>
#include <QSocketNotifier>
#include <QWidget>

#include "App/AppContainer.h"
#include "App/Instance/CommandLine.h"
#include "App/Instance/LocalChannel.h"
#include "App/Instance/RunTrigger.h"
#include "App/Instance/SingleInstance.h"
#include "App/Permissions/PermissionsCenter.h"
#include "App/QtMainExecutor.h"
#include "App/SessionAdapters.h"
#include "App/State/DictationCoordinator.h"
#include "Platform/SessionBus/SessionBusWatch.h"
#include "QuendrixCore/Support/SystemLog.h"
#include "UI/UserInterface.h"

namespace {

int terminationPipe[2] = {-1, -1};
volatile sig_atomic_t terminationAsked = 0;

// The first signal asks the event loop to quit; a second one, should the
// quit hang, ends the process at once as the signal would have.
void onTerminationSignal(int signal) {
  if (terminationAsked) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  terminationAsked = 1;
  const char byte = 1;
  (void)!::write(terminationPipe[1], &byte, 1);
}

// The session's logout and a plain `kill` end us with SIGTERM (a terminal
// with SIGINT or SIGHUP): leave the event loop, so that everything is taken
// down as on Quit and what we changed for the session is put back (the
// hotkey's key repeats again).
void quitOnTerminationSignals(QApplication& app) {
  if (::pipe2(terminationPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(terminationPipe[0], QSocketNotifier::Read, &app);
  QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QApplication::quit(); });
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &action, nullptr);
}

// GLib, Qt, the X and bus connections, the sound server, the engine's
// threads and the instance channel hold a few dozen descriptors between them
// (measured: 24 at rest, 36 at most during a live dictation with the
// accessibility bus); below that a library aborts at start or a later
// step fails without a word.
constexpr rlim_t kFewestDescriptors = 128;

// The soft descriptor limit is raised to the hard one, as programs that need
// more than a handful do. False, said in the system log (and so on standard
// error), when even the hard limit is too low.
bool raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return true;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) (void)::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= kFewestDescriptors) return true;
  const std::string line = "Quendrix needs at least " + std::to_string(kFewestDescriptors) +
                           " file descriptors, but this session allows " + std::to_string(limit.rlim_cur) +
                           " (ulimit -n); raise the limit and start it again";
  quendrix::writeSystemLog(line);
  return false;
}

// Our own windows are never where dictated text goes. A dictation that
// starts while one of them is the active window (on GNOME without a tray the
// popover is a window, opened soon after the start) minimizes it, and the
// desktop gives the focus back to the window the user was in before.
void stepAsideForTheTarget() {
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && window->isActiveWindow()) window->showMinimized();
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Beyond a file-size limit (ulimit -f) a write raises SIGXFSZ, which ends
  // the process; ignored, the write fails with EFBIG, and the store or log
  // that wrote says so as it does for a full disk.
  ::signal(SIGXFSZ, SIG_IGN);
  if (!raiseDescriptorLimit()) return 1;
  // A command-line trigger goes to the running instance and ends here.
  if (const auto handled = quendrix::runCommandLine(argc, argv)) return *handled;
  quendrix::preferXWaylandForTheUserInterface(quendrix::SessionEnvironment::current());
  QApplication app(argc, argv);
  QApplication::setApplicationName("Quendrix");
  QApplication::setDesktopFileName("org.quendrix.Quendrix");
  // A tray application: closing a window never ends the process.
  QApplication::setQuitOnLastWindowClosed(false);

  // A second launch opens the running instance's popover instead. Claimed
  // in one step, before anything is read.
  auto instance = quendrix::SingleInstance::claim(quendrix::InstanceRequest{});
  if (!instance.instance) return quendrix::exitWith(instance.reply);

  quitOnTerminationSignals(app);
  quendrix::QtMainExecutor mainExecutor;
  // The session bus may die under us: run on without it, say what that
  // costs, and be found on the next one. Before anything else uses GLib's
  // shared connection to it.
  quendrix::SessionBusWatch sessionBus(mainExecutor, [&instance](bool present) {
    if (!present) {
      quendrix::reportInstanceProblem(
          "the session bus is gone; Quendrix runs on: hotkeys, recording, transcription and typing as keystrokes "
          "go on, later launches and command-line triggers reach it through its local socket; the keyring (API "
          "keys), the tray icon, the desktop's colour scheme and the portal are unavailable until a new session bus "
          "is there");
      return;
    }
    const bool found = instance.instance->reconnectBus();
    quendrix::reportInstanceProblem(found ? "a new session bus is there: Quendrix answers on it again"
                                          : "a new session bus is there, but Quendrix could not take its name on it");
  });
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
    if (request.trigger) {
      // A release that reaches us late answers for the window the user was
      // in when the desktop ran the command, not the one focused now.
      const auto action = request.trigger->action;
      if (action == quendrix::TriggerAction::press ||
          (action == quendrix::TriggerAction::toggle && !container.coordinator().isRecording())) {
        stepAsideForTheTarget();
      }
      container.identifyTargetAsOf(request.commandStarted);
      auto reply = quendrix::runTrigger(*request.trigger, container.viewModel(), container.coordinator());
      container.identifyTargetAsOf(std::nullopt);
      return reply;
    }
    userInterface.showPopover();
    return {};
  });
  quendrix::writeSystemLog("[Quendrix] started");
  return QApplication::exec();
}
