#pragma once
// A private desktop for tests: an Xvfb display, a D-Bus session bus and,
// when asked, the AT-SPI accessibility bus, each a real daemon started here
// and stopped by PID. Nothing touches the machine's own display or buses.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TempDir.h"

namespace quendrix::testing {

struct DesktopOptions {
  bool display = true;        // Xvfb
  bool sessionBus = true;     // dbus-daemon --session
  bool accessibility = false; // at-spi-bus-launcher with accessibility on
  std::string screen = "1280x800x24";  // Xvfb's screen: width x height x depth
  std::vector<std::string> extensionsOff = {};  // X extensions Xvfb does not offer ("X-Resource")
};

class DesktopSession {
 public:
  // Check ok() afterwards; failure() says which daemon did not come up.
  explicit DesktopSession(DesktopOptions options = {});
  ~DesktopSession();

  bool ok() const { return failure_.empty(); }
  const std::string& failure() const { return failure_; }

  // DISPLAY, DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, HOME: for programs the
  // test starts.
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // Sets the same variables in this process, for in-process clients.
  void exportToThisProcess() const;

  const std::string& display() const { return display_; }
  const std::string& busAddress() const { return busAddress_; }
  const std::filesystem::path& runtimeDir() const { return runtime_.path(); }

  // Stops the accessibility bus, as when it dies under the applications.
  void stopAccessibilityBus() { atspi_.reset(); }
  // Stops the session bus, as when it dies under the applications; starting
  // it again gives a new bus at the same address.
  void stopSessionBus() { bus_.reset(); }
  bool startSessionBus();

  // True when `name` has an owner on this session's bus (false without one).
  bool busNameHasOwner(const std::string& name) const;

 private:
  TempDir runtime_;
  std::map<std::string, std::string> environment_;
  std::string display_;
  std::string busAddress_;
  std::string failure_;
  std::unique_ptr<ChildProcess> xvfb_;
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> atspi_;
};

}  // namespace quendrix::testing
