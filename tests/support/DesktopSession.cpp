#include "DesktopSession.h"

#include <sys/stat.h>

#include <cstdlib>

namespace quendrix::testing {

DesktopSession::DesktopSession(DesktopOptions options) {
  ::chmod(runtime_.path().c_str(), 0700);
  environment_["XDG_RUNTIME_DIR"] = runtime_.path().string();
  environment_["HOME"] = runtime_.path().string();
  environment_["NO_AT_BRIDGE"] = options.accessibility ? "0" : "1";

  if (options.display) {
    if (!haveProgram("Xvfb")) {
      failure_ = "Xvfb is not installed";
      return;
    }
    ProcessOptions p;
    p.reportFd = 3;
    p.environment = environment_;
    p.logFile = (runtime_.path() / "xvfb.log").string();
    // -noreset: without it Xvfb resets when its last client disconnects,
    // which throws away a changed keyboard layout and refuses connections
    // made while it resets (a suite whose tests each connect anew).
    std::vector<std::string> argv{"Xvfb", "-displayfd", "3", "-screen", "0", options.screen, "-nolisten", "tcp",
                                  "-noreset"};
    for (const auto& extension : options.extensionsOff) argv.insert(argv.end(), {"-extension", extension});
    xvfb_ = std::make_unique<ChildProcess>(argv, p);
    std::string number = xvfb_->readLine(kMustHappenWithin);
    if (number.empty()) {
      failure_ = "Xvfb did not report a display";
      return;
    }
    display_ = ":" + number;
    environment_["DISPLAY"] = display_;
  }
  if (options.sessionBus) {
    // At a fixed place, without the daemon's guid: a bus started again there
    // is the same address for the clients.
    busAddress_ = "unix:path=" + (runtime_.path() / "bus").string();
    environment_["DBUS_SESSION_BUS_ADDRESS"] = busAddress_;
    if (!startSessionBus()) {
      failure_ = "dbus-daemon did not report an address";
      return;
    }
  }
  if (options.accessibility) {
    const std::string launcher = "/usr/libexec/at-spi-bus-launcher";
    if (!haveProgram(launcher)) {
      failure_ = "at-spi-bus-launcher is not installed";
      return;
    }
    ProcessOptions p;
    p.environment = environment_;
    p.logFile = (runtime_.path() / "atspi.log").string();
    atspi_ = std::make_unique<ChildProcess>(std::vector<std::string>{launcher, "--launch-immediately", "--a11y=1"}, p);
    // Ready once org.a11y.Bus answers GetAddress with an address.
    bool ready = waitFor(
        [&] {
          std::string out;
          int rc = runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                               "org.a11y.Bus.GetAddress"},
                              &out, environment_, std::chrono::seconds(30));
          return rc == 0 && out.find("unix:") != std::string::npos;
        },
        kMustHappenWithin);
    if (!ready) {
      failure_ = "the AT-SPI bus did not come up";
      return;
    }
    // The first call may have started the launcher the bus knows as a
    // service, without --a11y=1, before ours took the name: switch
    // accessibility on whichever one answers.
    if (runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                    "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                    "variant:boolean:true"},
                   nullptr, environment_, std::chrono::seconds(30)) != 0) {
      failure_ = "the AT-SPI bus did not take IsEnabled";
    }
  }
}

bool DesktopSession::startSessionBus() {
  ProcessOptions p;
  p.reportFd = 3;
  p.environment = environment_;
  p.logFile = (runtime_.path() / "dbus.log").string();
  bus_ = std::make_unique<ChildProcess>(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile",
                                                                 "--address=" + busAddress_, "--print-address=3"},
                                        p);
  return !bus_->readLine(kMustHappenWithin).empty();
}

bool DesktopSession::busNameHasOwner(const std::string& name) const {
  if (busAddress_.empty()) return false;
  std::string out;
  const int rc = runCommand({"dbus-send", "--session", "--print-reply", "--dest=org.freedesktop.DBus",
                             "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner", "string:" + name},
                            &out, environment_, std::chrono::seconds(10));
  return rc == 0 && out.find("boolean true") != std::string::npos;
}

DesktopSession::~DesktopSession() {
  // Reverse order of start: clients of the display and bus go first.
  atspi_.reset();
  bus_.reset();
  xvfb_.reset();
}

void DesktopSession::exportToThisProcess() const {
  for (const auto& [k, v] : environment_) ::setenv(k.c_str(), v.c_str(), 1);
}

}  // namespace quendrix::testing
