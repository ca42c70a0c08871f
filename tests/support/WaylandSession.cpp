#include "WaylandSession.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace quendrix::testing {
namespace {

constexpr const char* kSocketName = "quendrix-wayland";
constexpr auto kCompositorStart = std::chrono::seconds(60);

}  // namespace

std::string compositorName(Compositor compositor) {
  switch (compositor) {
    case Compositor::mutter: return "mutter";
    case Compositor::kwin: return "kwin";
    case Compositor::sway: return "sway";
  }
  return "?";
}

Compositor compositorUnderTest() {
  const char* name = std::getenv("QUENDRIX_TEST_COMPOSITOR");
  const std::string chosen = name ? name : "sway";
  if (chosen == "mutter") return Compositor::mutter;
  if (chosen == "kwin") return Compositor::kwin;
  return Compositor::sway;
}

WaylandSession::WaylandSession(Compositor compositor) : compositor_(compositor) {
  if (!base_.ok()) {
    failure_ = base_.failure();
    return;
  }
  environment_ = base_.environment();
  environment_["XDG_CONFIG_HOME"] = (runtimeDir() / "config").string();
  environment_["XDG_SESSION_TYPE"] = "wayland";
  environment_["GDK_BACKEND"] = "wayland";
  environment_["QT_QPA_PLATFORM"] = "wayland";
  environment_["QT_LINUX_ACCESSIBILITY_ALWAYS_ON"] = "1";
  environment_["GSETTINGS_BACKEND"] = "memory";
  // Debian's Sway session names no desktop; Sway's own SWAYSOCK is set
  // once it runs.
  if (compositor != Compositor::sway) {
    environment_["XDG_CURRENT_DESKTOP"] = compositor == Compositor::mutter ? "GNOME" : "KDE";
  }
  startCompositor();
}

WaylandSession::~WaylandSession() {
  // Reverse order of start: the clients of the compositor go first, the
  // buses (base_) last.
  portal_.reset();
  secondPortalBackend_.reset();
  portalBackend_.reset();
  keyboard_.reset();
  compositorProcess_.reset();
}

void WaylandSession::exportToThisProcess() const {
  // What one desktop sets and another does not.
  for (const char* name : {"DISPLAY", "XDG_CURRENT_DESKTOP", "SWAYSOCK"}) ::unsetenv(name);
  for (const auto& [k, v] : environment_) ::setenv(k.c_str(), v.c_str(), 1);
}

bool WaylandSession::waitForSocket(const std::filesystem::path& socket) {
  return waitFor(
      [&] {
        struct stat st {};
        return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
      },
      kCompositorStart);
}

void WaylandSession::startCompositor() {
  ProcessOptions p;
  p.logFile = (runtimeDir() / (compositorName(compositor_) + ".log")).string();
  std::filesystem::path socket = runtimeDir() / kSocketName;
  std::vector<std::string> argv;
  switch (compositor_) {
    case Compositor::mutter:
      if (!haveProgram("mutter")) break;
      argv = {"mutter", "--headless", "--wayland", "--no-x11", std::string("--wayland-display=") + kSocketName,
              "--virtual-monitor", "1024x768"};
      p.environment = environment_;
      break;
    case Compositor::kwin: {
      if (!haveProgram("/usr/bin/kwin_wayland")) break;
      // The installed binary carries a file capability, which a container
      // refuses to exec as root: run a copy, under the same file name.
      const auto copy = runtimeDir() / "bin" / "kwin_wayland";
      std::filesystem::create_directories(copy.parent_path());
      std::filesystem::copy_file("/usr/bin/kwin_wayland", copy);
      argv = {copy.string(), "--virtual", "--width", "1024", "--height", "768", "--socket", kSocketName,
              "--no-lockscreen"};
      p.environment = environment_;
      break;
    }
    case Compositor::sway: {
      if (!haveProgram("sway") || !haveProgram("wtype")) break;
      // sway refuses to run as root: it runs as nobody, in a runtime folder
      // it owns; the clients reach its socket by its full path.
      struct passwd* nobody = ::getpwnam("nobody");
      if (!nobody) {
        failure_ = "no user nobody to run sway as";
        return;
      }
      const auto dir = compositorRuntime_.path();
      std::ofstream(dir / "config") << "output HEADLESS-1 resolution 1024x768\n";
      ::chmod((dir / "config").c_str(), 0644);
      ::chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid);
      ::chmod(dir.c_str(), 0700);
      p.environment = environment_;
      p.environment["XDG_RUNTIME_DIR"] = dir.string();
      p.environment["HOME"] = dir.string();
      p.environment["WLR_BACKENDS"] = "headless";
      p.environment["WLR_LIBINPUT_NO_DEVICES"] = "1";
      p.environment["WLR_RENDERER"] = "pixman";
      p.environment["WLR_HEADLESS_OUTPUTS"] = "1";
      p.environment["WAYLAND_DISPLAY"] = kSocketName;
      argv = {"setpriv", "--reuid", "nobody", "--regid", std::to_string(nobody->pw_gid), "--clear-groups",
              "sway", "-c", (dir / "config").string()};
      socket = dir / "wayland-1";
      break;
    }
  }
  if (argv.empty()) {
    missing_ = true;
    failure_ = compositorName(compositor_) + " is not installed";
    return;
  }
  compositorProcess_ = std::make_unique<ChildProcess>(argv, p);
  if (!waitForSocket(socket)) {
    failure_ = compositorName(compositor_) + " did not open its Wayland socket";
    return;
  }
  environment_["WAYLAND_DISPLAY"] = compositor_ == Compositor::sway ? socket.string() : std::string(kSocketName);
  if (compositor_ == Compositor::sway) {
    // Sway's IPC socket, "sway-ipc.UID.PID.sock" in its runtime folder.
    std::filesystem::path ipc;
    waitFor([&] {
      for (const auto& entry : std::filesystem::directory_iterator(compositorRuntime_.path())) {
        if (entry.path().filename().string().rfind("sway-ipc.", 0) == 0) ipc = entry.path();
      }
      return !ipc.empty();
    });
    if (ipc.empty()) {
      failure_ = "sway opened no IPC socket";
      return;
    }
    environment_["SWAYSOCK"] = ipc.string();
  }

  // A seat without a keyboard activates no window: mutter gets one from a
  // remote-desktop session, sway from a virtual keyboard held open; kwin's
  // virtual backend has one.
  ProcessOptions k;
  k.environment = environment_;
  k.logFile = (runtimeDir() / "keyboard.log").string();
  if (compositor_ == Compositor::mutter) {
    k.reportFd = 3;
    keyboard_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", std::string(QUENDRIX_TEST_SUPPORT_DIR) + "/mutter_seat_keyboard.py"},
        k);
    if (keyboard_->readLine(kCompositorStart) != "ready") failure_ = "mutter's seat got no keyboard";
  } else if (compositor_ == Compositor::sway) {
    keyboard_ = std::make_unique<ChildProcess>(std::vector<std::string>{"wtype", "-s", "86400000"}, k);
  }
}

bool WaylandSession::startPortal(bool alsoKde) {
  if (portal_) return true;
  const std::string backend = compositor_ == Compositor::mutter ? "/usr/libexec/xdg-desktop-portal-gnome"
                              : compositor_ == Compositor::kwin ? "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde"
                                                                : "";
  if (backend.empty() || !haveProgram(backend) || !haveProgram("/usr/libexec/xdg-desktop-portal")) return false;
  // Started here rather than activated by the bus: an activated backend
  // would get the bus's environment, which has no Wayland display.
  ProcessOptions p;
  p.environment = environment_;
  p.logFile = (runtimeDir() / "portal-backend.log").string();
  portalBackend_ = std::make_unique<ChildProcess>(std::vector<std::string>{backend}, p);
  const std::string backendName = compositor_ == Compositor::mutter ? "org.freedesktop.impl.portal.desktop.gnome"
                                                                    : "org.freedesktop.impl.portal.desktop.kde";
  auto owned = [&](const std::string& name) { return busNameHasOwner(name); };
  if (!waitFor([&] { return owned(backendName); }, kCompositorStart)) return false;
  if (alsoKde && compositor_ == Compositor::mutter) {
    const std::string kde = "/usr/lib/x86_64-linux-gnu/libexec/xdg-desktop-portal-kde";
    if (!haveProgram(kde)) return false;
    p.logFile = (runtimeDir() / "portal-backend-kde.log").string();
    secondPortalBackend_ = std::make_unique<ChildProcess>(std::vector<std::string>{kde}, p);
    if (!waitFor([&] { return owned("org.freedesktop.impl.portal.desktop.kde"); }, kCompositorStart)) return false;
  }
  p.logFile = (runtimeDir() / "portal.log").string();
  portal_ = std::make_unique<ChildProcess>(std::vector<std::string>{"/usr/libexec/xdg-desktop-portal", "-v"}, p);
  return waitFor([&] { return owned("org.freedesktop.portal.Desktop"); }, kCompositorStart);
}

}  // namespace quendrix::testing

namespace quendrix::testing {

int WaylandSession::swaymsg(const std::vector<std::string>& arguments) const {
  std::vector<std::string> argv{"swaymsg"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ProcessOptions p;
  p.environment = environment_;
  p.logFile = (runtimeDir() / "swaymsg.log").string();
  ChildProcess command(argv, p);
  return command.wait(kMustHappenWithin).value_or(-1);
}

}  // namespace quendrix::testing
