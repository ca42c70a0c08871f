#include "App/SessionAdapters.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "Platform/GnomeShortcuts/GnomeCustomShortcut.h"
#include "Platform/Portal/PortalShortcutGrabber.h"
#include "Platform/Portal/RemoteDesktopKeyboard.h"
#include "Platform/Sway/SwayWindowFocus.h"
#include "Platform/X11Hotkeys/X11KeyGrabber.h"
#include "Platform/X11Typing/AtspiXTestTextInjectorBackend.h"
#include "Platform/WaylandTyping/WaylandTextInjectorBackend.h"
#include "Platform/WaylandTyping/WtypeKeyboard.h"
#include "QuendrixCore/Hotkeys/UnavailableKeyGrabber.h"
#include "QuendrixCore/Support/SystemLog.h"

namespace quendrix {

namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The key-repeat keeper's executable: beside the program in the build tree,
// in libexec/quendrix once installed. None when neither is there.
std::filesystem::path keyRepeatKeeperProgram() {
  constexpr char kName[] = "quendrix-key-repeat-keeper";
  std::error_code error;
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  const auto folder = program.parent_path();
  for (const auto& candidate : {folder / kName, folder.parent_path() / "libexec" / "quendrix" / kName}) {
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

SessionAdapters x11Adapters(Executor& main) {
  SessionAdapters adapters;
  adapters.kind = SessionKind::x11;
  adapters.typing = std::make_unique<AtspiXTestTextInjectorBackend>();
  auto opened = X11KeyGrabber::open(main, {}, keyRepeatKeeperProgram());
  if (opened) {
    adapters.keyGrabber = std::move(*opened);
    adapters.hotkeys = HotkeySource::x11Grabs;
    adapters.description = "X11 session: shortcuts through X key grabs; text through accessibility, else keystrokes";
  } else {
    writeSystemLog("[Quendrix] global shortcuts unavailable: " + opened.error().debugDescription());
    adapters.keyGrabber = std::make_unique<UnavailableKeyGrabber>(opened.error());
    adapters.hotkeys = HotkeySource::none;
    adapters.description = "No display: shortcuts unavailable; text through accessibility";
  }
  return adapters;
}

SessionAdapters waylandAdapters(Executor& main, const SessionEnvironment& environment) {
  SessionAdapters adapters;
  adapters.kind = SessionKind::wayland;
  std::unique_ptr<KeysymKeyboard> keys;
  // wlroots compositors offer the virtual-keyboard protocol, which types
  // every character; elsewhere the desktop's RemoteDesktop portal, which
  // types what the layout has (and may ask the user once).
  if (environment.offersVirtualKeyboard()) keys = WtypeKeyboard::find();
  if (!keys) keys = RemoteDesktopKeyboard::open();
  std::string route = "text through accessibility";
  if (keys) route += ", else keystrokes through " + keys->name();
  // Sway tells which window has the keyboard, also for applications off the
  // accessibility bus, and since when.
  std::unique_ptr<WindowFocus> windows;
  if (!environment.swaySocket.empty()) windows = SwayWindowFocus::open(environment.swaySocket);
  if (windows) route += "; the focused window from Sway";
  auto typing = std::make_unique<WaylandTextInjectorBackend>(std::move(keys), std::move(windows));
  WaylandTextInjectorBackend* backend = typing.get();
  adapters.identifyAsOf = [backend](std::optional<BootClockTime> moment) { backend->identifyAsOf(moment); };
  adapters.typing = std::move(typing);
  // Sway runs bound commands at the press and at the release, and has no
  // shortcuts portal of its own: asking the portal there would only start
  // other desktops' portal backends on its bus.
  if (auto portal = environment.isSway() ? nullptr : PortalShortcutGrabber::open(main)) {
    adapters.keyGrabber = std::move(portal);
    adapters.hotkeys = HotkeySource::shortcutsPortal;
    adapters.description = "Wayland session: shortcuts through the desktop's global shortcuts portal; " + route;
    return adapters;
  }
  // Without a shortcuts portal the desktop runs our commands: the grabber
  // refuses every grab with the reason, so the shortcut rows say why a
  // recorded combination does nothing by itself.
  adapters.keyGrabber = std::make_unique<UnavailableKeyGrabber>(
      ShortcutError{ShortcutError::Code::facilityUnavailable,
                    "Wayland: bind quendrix --toggle (or --press and --release) in the desktop's keyboard settings"});
  adapters.hotkeys = HotkeySource::boundCommands;
  adapters.releaseBindings = environment.isSway();
  if (environment.isSway()) {
    adapters.commandHint =
        "Bind your dictation key in the Sway configuration: \"bindsym KEY exec quendrix --press\" and "
        "\"bindsym --release KEY exec quendrix --release\" for hold mode, or \"bindsym KEY exec quendrix --toggle\".";
  } else if (environment.desktopIs("GNOME")) {
    adapters.commandHint =
        "Bind a key to \"quendrix --toggle\" in Settings, Keyboard, Custom Shortcuts. GNOME runs a command only when "
        "the key goes down, so only toggle mode works here.";
    adapters.offersGnomeShortcut = GnomeCustomShortcut::available();
  } else {
    adapters.commandHint =
        "Bind a key to \"quendrix --toggle\" in your desktop's keyboard settings. Hold mode needs \"quendrix --press\" "
        "on the key and \"quendrix --release\" on its release; where the desktop has no release binding, only toggle "
        "mode works.";
  }
  adapters.description = "Wayland session: shortcuts through commands bound in the desktop's settings" +
                         std::string(adapters.releaseBindings ? "" : " (toggle mode only)") + "; " + route;
  return adapters;
}

}  // namespace

SessionEnvironment SessionEnvironment::current() {
  return SessionEnvironment{env("XDG_SESSION_TYPE"), env("WAYLAND_DISPLAY"), env("XDG_CURRENT_DESKTOP"),
                            env("SWAYSOCK"),
                            !env("LABWC_PID").empty() || !env("HYPRLAND_INSTANCE_SIGNATURE").empty()};
}

bool SessionEnvironment::isSway() const { return !swaySocket.empty() || desktopIs("sway"); }

bool SessionEnvironment::offersVirtualKeyboard() const {
  return isSway() || virtualKeyboardCompositor || desktopIs("wlroots") || desktopIs("labwc") ||
         desktopIs("Hyprland") || desktopIs("river");
}

SessionKind SessionEnvironment::kind() const {
  if (sessionType == "wayland") return SessionKind::wayland;
  if (sessionType == "x11") return SessionKind::x11;
  // Started outside a login session (a terminal of another kind, a test):
  // a Wayland socket says which.
  return waylandDisplay.empty() ? SessionKind::x11 : SessionKind::wayland;
}

bool SessionEnvironment::desktopIs(std::string_view name) const {
  std::stringstream names(currentDesktop);
  for (std::string part; std::getline(names, part, ':');) {
    if (part.size() == name.size() &&
        std::equal(part.begin(), part.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); })) {
      return true;
    }
  }
  return false;
}

void preferXWaylandForTheUserInterface(const SessionEnvironment& environment) {
  if (environment.kind() != SessionKind::wayland || env("DISPLAY").empty() || !env("QT_QPA_PLATFORM").empty()) return;
  ::setenv("QT_QPA_PLATFORM", "xcb", 1);
}

SessionAdapters makeSessionAdapters(Executor& main, const SessionEnvironment& environment) {
  auto adapters = environment.kind() == SessionKind::wayland ? waylandAdapters(main, environment) : x11Adapters(main);
  writeSystemLog("[Quendrix] " + adapters.description);
  return adapters;
}

}  // namespace quendrix
