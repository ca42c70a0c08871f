#pragma once
// A private headless Wayland session for tests: its own runtime folder, a
// D-Bus session bus, the AT-SPI accessibility bus, and one compositor (mutter
// for GNOME, kwin for Plasma, sway for wlroots desktops), each a real daemon
// started here and stopped by PID. Clients get WAYLAND_DISPLAY and
// XDG_SESSION_TYPE=wayland and no DISPLAY. Nothing touches the machine's own
// display or buses.

#include <stdlib.h>

#include <map>
#include <memory>
#include <string>

#include "ChildProcess.h"
#include "DesktopSession.h"
#include "TempDir.h"

namespace quendrix::testing {

enum class Compositor { mutter, kwin, sway };

std::string compositorName(Compositor compositor);

// The compositor a test runs against when one executable serves every
// desktop: QUENDRIX_TEST_COMPOSITOR (mutter, kwin or sway; sway when unset).
Compositor compositorUnderTest();

class WaylandSession {
 public:
  // Check ok() afterwards; failure() says which daemon did not come up, and
  // missing() whether that is because the compositor is not installed.
  explicit WaylandSession(Compositor compositor);
  ~WaylandSession();
  WaylandSession(const WaylandSession&) = delete;
  WaylandSession& operator=(const WaylandSession&) = delete;

  bool ok() const { return failure_.empty(); }
  bool missing() const { return missing_; }
  const std::string& failure() const { return failure_; }
  Compositor compositor() const { return compositor_; }

  // WAYLAND_DISPLAY, XDG_SESSION_TYPE, DBUS_SESSION_BUS_ADDRESS,
  // XDG_RUNTIME_DIR, HOME, and what the desktop itself sets for its
  // programs: XDG_CURRENT_DESKTOP on GNOME and Plasma; on Sway, as Debian's
  // session starts it, no XDG_CURRENT_DESKTOP but SWAYSOCK. For programs the
  // test starts.
  const std::map<std::string, std::string>& environment() const { return environment_; }
  // Sets the same variables in this process (and removes DISPLAY and those
  // of other desktops), for in-process clients.
  void exportToThisProcess() const;
  const std::filesystem::path& runtimeDir() const { return base_.runtimeDir(); }

  // Starts the desktop portal with the compositor's backend (GNOME's for
  // mutter, KDE's for kwin) on the session bus; false when it did not come up.
  // With `alsoKde` on GNOME, KDE's backend runs beside GNOME's, as on a
  // GNOME machine where a KDE application brought it in.
  bool startPortal(bool alsoKde = false);

  // Runs `swaymsg ARGUMENTS` against this session's Sway; its exit status.
  int swaymsg(const std::vector<std::string>& arguments) const;

  // Whether `name` has an owner on the session bus.
  bool busNameHasOwner(const std::string& name) const { return base_.busNameHasOwner(name); }

 private:
  void startCompositor();
  bool waitForSocket(const std::filesystem::path& socket);

  Compositor compositor_;
  // DISPLAY is removed from this process before any daemon starts: no
  // client of this session may reach the machine's X server by accident.
  bool withoutDisplay_ = [] { return ::unsetenv("DISPLAY") == 0; }();
  // The runtime folder, the session bus and the accessibility bus; no X display.
  DesktopSession base_{DesktopOptions{.display = false, .sessionBus = true, .accessibility = true}};
  TempDir compositorRuntime_;  // sway runs as another user, in a folder it owns
  std::map<std::string, std::string> environment_;
  std::string failure_;
  bool missing_ = false;
  std::unique_ptr<ChildProcess> compositorProcess_;
  std::unique_ptr<ChildProcess> keyboard_;
  std::unique_ptr<ChildProcess> portalBackend_;
  std::unique_ptr<ChildProcess> secondPortalBackend_;
  std::unique_ptr<ChildProcess> portal_;
};

}  // namespace quendrix::testing
