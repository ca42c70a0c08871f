#pragma once
// Opening at login through an XDG autostart entry:
// $XDG_CONFIG_HOME/autostart/org.quendrix.Quendrix.desktop (default
// ~/.config/autostart). Enabling writes the entry atomically, naming the
// running program by its absolute path; disabling removes it. The entry is
// the only state: isEnabled() reads it each time. A program whose path the
// desktop could not start from an entry (one holding "%", or not UTF-8) is
// refused with the reason, and no entry is written.
//
// Main thread only. Blocks for one small file operation.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "App/Services/SystemServices.h"

namespace quendrix {

class LoginItemController final : public LoginItemControlling {
 public:
  using LogLine = std::function<void(std::string_view)>;

  // The user's autostart folder and the running program; failures go to the
  // system log.
  LoginItemController();
  // `entry` is the autostart file to manage (nullopt when no configuration
  // folder can be found: every change then fails), `program` the absolute
  // path written into it, `log` where the failure line goes.
  LoginItemController(std::optional<std::filesystem::path> entry, std::filesystem::path program, LogLine log);

  // Present, a regular file (after symbolic links), and not switched off
  // with Hidden=true or X-GNOME-Autostart-enabled=false.
  bool isEnabled() const override;
  Expected<void, std::string> set(bool enabled) override;

  // $XDG_CONFIG_HOME/autostart/org.quendrix.Quendrix.desktop, else under
  // ~/.config; nullopt when neither can be found.
  static std::optional<std::filesystem::path> defaultEntryPath();
  // The running program (/proc/self/exe).
  static std::filesystem::path runningProgram();
  // The whole entry for `program`.
  static std::string entryText(const std::filesystem::path& program);
  // `program` as one argument of an Exec line: quoted when it holds a
  // reserved character, then escaped as a desktop-entry string.
  static std::string execArgument(std::string_view program);

 private:
  Expected<void, std::string> fail(const std::string& reason) const;

  std::optional<std::filesystem::path> entry_;
  std::filesystem::path program_;
  LogLine log_;
};

}  // namespace quendrix
