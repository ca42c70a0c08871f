#pragma once
// The microphone and accessibility permissions as the popover shows them, kept
// fresh while the application is active, with the checks and requests the
// dictation coordinator and the popover's buttons use.
//
// Linux has no permission prompts. The microphone counts as granted when the
// sound server answers and has a default source, denied when it answers
// without one or refuses us; it is notRequested only before the first probe,
// and a request probes again. Accessibility counts as granted when XTest is
// present and the AT-SPI bus is enabled; a request switches the bus on and
// probes again. Typing by keystrokes needs only XTest
// (keystrokesAvailable()), so text still reaches the focused application
// without the accessibility bus.
//
// Main thread only. Probes run on a queue of the centre's own and their
// results are published on the main executor.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "QuendrixCore/Permissions/PermissionProbes.h"
#include "QuendrixCore/Support/Executor.h"
#include "QuendrixCore/Support/ObserverList.h"
#include "QuendrixCore/Support/SerialQueue.h"

namespace quendrix {

// "granted", "denied", "notRequested".
std::string_view rawValue(PermissionStatus status);
std::optional<PermissionStatus> permissionStatusFromRawValue(std::string_view raw);

class PermissionsCenter {
 public:
  static constexpr std::chrono::milliseconds pollInterval{1500};

  PermissionsCenter(Executor& mainExecutor, std::shared_ptr<PermissionProbes> probes);
  ~PermissionsCenter();
  PermissionsCenter(const PermissionsCenter&) = delete;
  PermissionsCenter& operator=(const PermissionsCenter&) = delete;

  PermissionStatus microphone() const { return microphone_; }
  // False when the last microphone probe reached no sound server.
  bool soundServerReachable() const { return soundServerReachable_; }
  PermissionStatus accessibility() const { return accessibility_; }
  // Whether synthetic keystrokes can be posted (XTest), as last probed.
  bool keystrokesAvailable() const { return probe_.keystrokes; }

  // Called after every assignment of either status, changed or not.
  [[nodiscard]] Subscription observe(std::function<void()> observer) { return observers_.add(std::move(observer)); }

  // Probes both at once and polls every pollInterval while the application is
  // active. A second call does nothing.
  void start();
  // The application became active (true) or resigned (false): activation
  // probes at once and restarts polling; resignation stops it.
  void setApplicationActive(bool active);
  // Probes both again and publishes the results.
  void refresh();

  // The microphone status, probed afresh. Completions run on the main executor.
  void ensureMicrophone(std::function<void(PermissionStatus)> done);
  void requestMicrophone(std::function<void(PermissionStatus)> done);
  // granted when already granted; otherwise the result of requestAccessibility.
  void ensureAccessibility(std::function<void(PermissionStatus)> done);
  // Switches the accessibility bus on, probes again, publishes and reports.
  void requestAccessibility(std::function<void(PermissionStatus)> done);

  bool openMicrophoneSettings();
  bool openAccessibilitySettings();

  // Stops polling and waits until no probe runs any more. The owner calls it
  // before it takes down the services whose connections (X, the sound server,
  // the session bus) a probe running beside them would still be using.
  void stopProbing();

 private:
  void schedulePoll(unsigned generation);
  // Runs `work` on the queue, then `then` with its result on the main thread
  // unless the centre is gone.
  template <class Work, class Then>
  void probe(Work work, Then then);
  void publishMicrophone(MicrophoneProbe probe);
  void publishAccessibility(AccessibilityProbe probe);

  Executor& main_;
  std::shared_ptr<PermissionProbes> probes_;
  PermissionStatus microphone_ = PermissionStatus::notRequested;
  bool soundServerReachable_ = true;
  PermissionStatus accessibility_ = PermissionStatus::notRequested;
  AccessibilityProbe probe_;
  bool started_ = false;
  bool polling_ = false;
  unsigned pollGeneration_ = 0;
  int probesInFlight_ = 0;
  ObserverList<> observers_;
  Liveness liveness_;
  SerialQueue queue_;  // last: destroyed (and joined) first
};

}  // namespace quendrix
