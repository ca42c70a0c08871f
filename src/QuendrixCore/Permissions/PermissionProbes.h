#pragma once
// The system side of the microphone and accessibility permissions: what the
// permissions centre (App/Permissions) asks and the Linux adapter
// (Platform/Permissions) answers. Fakes stand in for it in tests.

namespace quendrix {

enum class PermissionStatus { granted, denied, notRequested };

// What the microphone probe finds.
struct MicrophoneProbe {
  PermissionStatus status = PermissionStatus::denied;  // granted or denied
  // False when no sound server answered at all (status is then denied): the
  // user needs the sound server running, not a setting changed.
  bool soundServerReached = true;
  friend bool operator==(const MicrophoneProbe&, const MicrophoneProbe&) = default;
};

// What the accessibility probe finds.
struct AccessibilityProbe {
  bool keystrokes = false;       // XTest is present on the display
  bool accessibilityBus = false;  // the AT-SPI bus is enabled
  friend bool operator==(const AccessibilityProbe&, const AccessibilityProbe&) = default;
};

// The system side of the permissions (Platform/Permissions on Linux; fakes in
// tests). The probes and enableAccessibilityBus block for a bounded time and
// are called on the permissions centre's background queue, one at a time; the
// two settings launchers are called on the main thread, possibly while a probe
// runs, and return at once.
class PermissionProbes {
 public:
  virtual ~PermissionProbes() = default;
  virtual MicrophoneProbe probeMicrophone() = 0;
  virtual AccessibilityProbe probeAccessibility() = 0;
  // Asks the session to switch the AT-SPI bus on (org.a11y.Status IsEnabled).
  // Returns whether the request was delivered.
  virtual bool enableAccessibilityBus() = 0;
  // Start the desktop's own settings tool for sound or accessibility, by a
  // fixed argument list, never through a shell. False when none is installed.
  virtual bool openMicrophoneSettings() = 0;
  virtual bool openAccessibilitySettings() = 0;
};

}  // namespace quendrix
