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

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "QuendrixCore/Hotkeys/GlobalShortcuts.h"
#include "QuendrixCore/Support/Executor.h"
#include "Platform/WaylandTyping/WindowFocus.h"
#include "QuendrixCore/Typing/TextInjectorBackend.h"

namespace quendrix {

enum class SessionKind { x11, wayland };

// What the session's environment says about it.
struct SessionEnvironment {
  std::string sessionType;     // XDG_SESSION_TYPE
  std::string waylandDisplay;  // WAYLAND_DISPLAY
  std::string currentDesktop;  // XDG_CURRENT_DESKTOP
  // SWAYSOCK: Sway sets it for everything it starts, while its session file
  // may set no XDG_CURRENT_DESKTOP at all.
  std::string swaySocket;
  // Set by another compositor that offers the virtual-keyboard protocol
  // (LABWC_PID, HYPRLAND_INSTANCE_SIGNATURE).
  bool virtualKeyboardCompositor = false;

  static SessionEnvironment current();
  SessionKind kind() const;
  // Whether XDG_CURRENT_DESKTOP names `name` ("GNOME", "KDE"...) among its
  // colon-separated names, whole and without regard to case.
  bool desktopIs(std::string_view name) const;
  // Sway, told by its socket whatever XDG_CURRENT_DESKTOP says, or named.
  bool isSway() const;
  // A wlroots compositor (or one like it) with the virtual-keyboard protocol.
  bool offersVirtualKeyboard() const;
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
  // Where the typing route keeps the compositor's focus history: makes the
  // focused element's identity answer for the moment a bound command was
  // run, until called with none. Empty elsewhere.
  std::function<void(std::optional<BootClockTime>)> identifyAsOf;
};

SessionAdapters makeSessionAdapters(Executor& main, const SessionEnvironment& environment);

// Before the user interface starts: in a Wayland session that offers
// XWayland, the user interface runs through it (unless the user chose a Qt
// platform), because the popover must open under the tray icon and a native
// Wayland client cannot place its own top-level window. Typing and shortcuts
// do not depend on it.
void preferXWaylandForTheUserInterface(const SessionEnvironment& environment);

}  // namespace quendrix
