#pragma once
// A custom keyboard shortcut in GNOME's settings (the settings daemon's
// media-keys custom-keybindings), which runs a command when its keys are
// pressed. GNOME 43 has no global shortcuts portal: this is how Quendrix's
// `--toggle` command gets a key there. GNOME runs the command at the press
// only, so hold mode cannot work this way.
//
// Main thread only; writes go to the user's settings store (dconf) at once.

#include <string>

#include "QuendrixCore/Hotkeys/KeyCombination.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

class GnomeCustomShortcut {
 public:
  // Whether GNOME's custom-keybinding settings exist on this system.
  static bool available();

  // Adds (or updates: there is one, under a fixed path) the shortcut that
  // runs `command` on `combination`. Fails with a technical reason.
  static Expected<void, std::string> bind(const KeyCombination& combination, const std::string& command,
                                          const std::string& name);

  // GNOME's accelerator text for a combination: "<Control><Alt>d".
  static std::string accelerator(const KeyCombination& combination);

  // The settings path of our shortcut.
  static constexpr const char* kPath = "/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/quendrix/";
};

}  // namespace quendrix
