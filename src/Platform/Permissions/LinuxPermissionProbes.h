#pragma once
// The permission probes on a Linux desktop.
//
// Microphone: granted when the sound server (PulseAudio, or PipeWire's Pulse
// server) answers and has a default source that is a real input, not the
// monitor of an output; denied when it answers without one, refuses us or
// does not answer within the time-out (the last two say the server was not
// reached).
// Accessibility: keystrokes when XTest is present on $DISPLAY (always in a
// Wayland session, see Options); the bus when
// org.a11y.Bus on the session bus says org.a11y.Status IsEnabled.
// Settings: the first installed of a fixed list of desktop tools, started
// with a fixed argument list (never a shell), in a session of its own and
// detached from us: no child of ours is left behind.
//
// Every call blocks for at most the time-out, on the caller's thread, and
// opens and closes its own connections. Only the XTest answer is kept: once
// a display has it, later probes of that display do not connect again
// (guarded by mutex_).

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "QuendrixCore/Permissions/PermissionProbes.h"

namespace quendrix {

class LinuxPermissionProbes final : public PermissionProbes {
 public:
  struct Options {
    // Sound server address ("unix:/run/user/1000/pulse/native"); empty uses
    // the library's choice (PULSE_SERVER, client.conf, the user's socket).
    std::string soundServer;
    // Longest wait of each probe for its server.
    std::chrono::milliseconds timeout{2000};
    // A Wayland session has no XTest to probe: keys go through the
    // desktop's portal or a virtual keyboard, which ask the user (if at all)
    // when they are used, and text through the accessibility bus. Keystrokes
    // then count as available.
    bool waylandSession = false;
  };

  LinuxPermissionProbes() : LinuxPermissionProbes(Options()) {}
  explicit LinuxPermissionProbes(Options options) : options_(std::move(options)) {}

  MicrophoneProbe probeMicrophone() override;
  AccessibilityProbe probeAccessibility() override;
  bool enableAccessibilityBus() override;
  bool openMicrophoneSettings() override;
  bool openAccessibilitySettings() override;

  // The tools tried, in order, each as the argument list it is started with;
  // argv[0] is looked up in the absolute folders of $PATH.
  static const std::vector<std::vector<std::string>>& microphoneSettingsTools();
  static const std::vector<std::vector<std::string>>& accessibilitySettingsTools();

 private:
  const Options options_;
  std::mutex mutex_;
  std::string displayWithXTest_;  // guarded by mutex_
};

}  // namespace quendrix
