#include "Platform/Permissions/LinuxPermissionProbes.h"

#include <cstdlib>

#include "Platform/Permissions/PermissionChecks.h"

// Xlib last: it defines Status, Bool and None.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace quendrix {
namespace {

bool xtestPresent() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  int eventBase = 0, errorBase = 0, major = 0, minor = 0;
  const bool present = XTestQueryExtension(display, &eventBase, &errorBase, &major, &minor);
  XCloseDisplay(display);
  return present;
}

}  // namespace

MicrophoneProbe LinuxPermissionProbes::probeMicrophone() {
  const auto answer = permissions::askSoundServerForInput(options_.soundServer, options_.timeout);
  return {answer.hasInput ? PermissionStatus::granted : PermissionStatus::denied, answer.reached};
}

AccessibilityProbe LinuxPermissionProbes::probeAccessibility() {
  AccessibilityProbe probe;
  // A display keeps its extensions for its life: ask each one once. Not
  // found yet is asked again, since a display may come up later.
  const char* display = std::getenv("DISPLAY");
  const std::string name = display != nullptr ? display : "";
  {
    std::lock_guard lock(mutex_);
    probe.keystrokes = !name.empty() && name == displayWithXTest_;
  }
  if (options_.waylandSession) probe.keystrokes = true;
  if (!probe.keystrokes && !name.empty()) {
    probe.keystrokes = xtestPresent();
    std::lock_guard lock(mutex_);
    if (probe.keystrokes) displayWithXTest_ = name;
  }
  probe.accessibilityBus = permissions::accessibilityBusEnabled(options_.timeout).value_or(false);
  return probe;
}

bool LinuxPermissionProbes::enableAccessibilityBus() {
  return permissions::setAccessibilityBusEnabled(true, options_.timeout);
}

bool LinuxPermissionProbes::openMicrophoneSettings() {
  return permissions::launchFirstInstalled(microphoneSettingsTools());
}

bool LinuxPermissionProbes::openAccessibilitySettings() {
  return permissions::launchFirstInstalled(accessibilitySettingsTools());
}

const std::vector<std::vector<std::string>>& LinuxPermissionProbes::microphoneSettingsTools() {
  static const std::vector<std::vector<std::string>> tools = {
      {"pavucontrol"},
      {"pavucontrol-qt"},
      {"gnome-control-center", "sound"},
      {"systemsettings", "kcm_pulseaudio"},
      {"systemsettings5", "kcm_pulseaudio"},
  };
  return tools;
}

const std::vector<std::vector<std::string>>& LinuxPermissionProbes::accessibilitySettingsTools() {
  static const std::vector<std::vector<std::string>> tools = {
      {"gnome-control-center", "universal-access"},
      {"systemsettings", "kcmaccess"},
      {"systemsettings5", "kcmaccess"},
  };
  return tools;
}

}  // namespace quendrix
