#pragma once
// The composition root: builds every long-lived service once, on the main
// thread, in a fixed order, and wires them together. The user interface is
// built over it by main.cpp.
//
// Main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "QuendrixCore/Support/Executor.h"

namespace quendrix {

class APIKeyStoring;
class AppViewModel;
class AudioCapturing;
class CrashReporting;
class DictationCoordinator;
class DictionaryStore;
class GlobalShortcuts;
class HotkeyShortcutsBridge;
class KeyGrabbing;
class KeychainStoring;
class LoginItemControlling;
class PermissionsCenter;
class ProfileHotkeyRegistry;
class ProfileStore;
class RephrasePipeline;
class SoftwareUpdater;
class TextInjector;
class TextInjectorBackend;
class TranscriptionEngine;
class UserDefaults;
struct UpdateNotice;

class AppContainer {
 public:
  // Builds everything against the user's real files, devices and services.
  explicit AppContainer(Executor& mainExecutor);
  ~AppContainer();
  AppContainer(const AppContainer&) = delete;
  AppContainer& operator=(const AppContainer&) = delete;

  AppViewModel& viewModel() const;
  PermissionsCenter& permissions() const;
  DictationCoordinator& coordinator() const;
  SoftwareUpdater& softwareUpdater() const;
  HotkeyShortcutsBridge& hotkeyBridge() const;
  RephrasePipeline& rephrasePipeline() const;
  // The shortcut facility the push-to-talk and rephrase recorders write to.
  GlobalShortcuts& shortcuts() const;
  UserDefaults& userDefaults() const;
  // Which hotkey source and typing route this session uses, in one line.
  const std::string& sessionDescription() const;
  // Until called with none, the typing target is taken as it was at
  // `moment` (CLOCK_BOOTTIME: when the desktop started a trigger's command)
  // where the compositor keeps a focus history, not when asked.
  void identifyTargetAsOf(std::optional<std::chrono::nanoseconds> moment) const;
  // What the user binds in the desktop's settings for dictation (Wayland
  // without a shortcuts portal); empty when nothing.
  const std::string& commandHint() const;
  // Whether addDesktopShortcut() can add the toggle command to the desktop's
  // shortcuts (GNOME).
  bool offersDesktopShortcut() const;
  // Adds the desktop shortcut that runs `quendrix --toggle` on the current
  // profile's dictation combination (Ctrl+Alt+Space when none is stored).
  // Returns the text to show the user.
  std::string addDesktopShortcut();
  // How a newer version found by the update checks is shown (the user
  // interface's tray notification); nothing is shown before it is set.
  void setUpdateNotification(std::function<void(const UpdateNotice&)> show);

 private:
  struct Services;
  std::unique_ptr<Services> services_;
};

}  // namespace quendrix
