#pragma once
// The one place that picks the adapters a desktop session needs: the hotkey
// source and the typing route. An X11 session gets X key grabs and typing
// through AT-SPI and XTest; a Wayland session gets typing through AT-SPI
// (with keystrokes through the desktop's RemoteDesktop portal, or a virtual
// keyboard on wlroots compositors) and the GlobalShortcuts portal where the
// desktop has one, else shortcuts the user binds in the desktop's settings to
// `quendrix --toggle` / `--press` / `--release`. Each adapter lives in its
// own folder under Platform; nothing here branches inside one.
//
// Main thread only.

#include <map>
#include <memory>
#include <string>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Typing/TextInjectorBackend.h"

namespace quendrix {

enum class SessionKind { x11, wayland };

// What the session's environment says about it.
struct SessionEnvironment {
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string currentDesktop;  // XDG_CURRENT_DESKTOP

  static SessionEnvironment current();
  SessionKind kind() const;
  // "GNOME", "KDE", "sway"...: the first desktop named, or empty.
  bool desktopIs(std::string_view name) const;
};

// Where shortcuts come from, for the popover and the README's promises.
enum class HotkeySource {
  x11Grabs,          // X key grabs: hold and toggle
  shortcutsPortal,   // the desktop's GlobalShortcuts portal: hold and toggle
  boundCommands,     // commands bound in the desktop's settings
  none,              // nothing works (no display at all)
};

struct SessionAdapters {
  SessionKind kind = SessionKind::x11;
  HotkeySource hotkeys = HotkeySource::none;
  std::unique_ptr<TextInjectorBackend> typing;
  std::unique_ptr<KeyGrabbing> keyGrabber;
  // One line for the popover's permissions section: which hotkey source and
  // which typing route are in use.
  std::string description;
  // Whether a bound command sees the release of the key (hold mode): only
  // where the desktop runs a command at the release too.
  bool releaseBindings = true;
  // What the user binds in the desktop's settings; empty when the session
  // needs nothing bound.
  std::string commandHint;
  // Whether the toggle command can be added to GNOME's custom shortcuts.
  bool offersGnomeShortcut = false;
};

SessionAdapters makeSessionAdapters(Executor& main, const SessionEnvironment& environment);

// Before the user interface starts: in a Wayland session that offers
// XWayland, the user interface runs through it (unless the user chose a Qt
// platform), because the popover must open under the tray icon and a native
// Wayland client cannot place its own top-level window. Typing and shortcuts
// do not depend on it.
void preferXWaylandForTheUserInterface(const SessionEnvironment& environment);

}  // namespace quendrix
