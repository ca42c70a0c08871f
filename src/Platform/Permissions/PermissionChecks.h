#pragma once
// The pieces of LinuxPermissionProbes, one system component each.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quendrix::permissions {

struct SoundServerAnswer {
  bool reached = false;   // the server answered within the time-out
  bool hasInput = false;  // it names a default source that exists and is not the monitor of a sink
};
SoundServerAnswer askSoundServerForInput(const std::string& server, std::chrono::milliseconds timeout);

// org.a11y.Status IsEnabled of org.a11y.Bus on the session bus; nullopt when
// there is no session bus or nobody answers. Never starts the service.
std::optional<bool> accessibilityBusEnabled(std::chrono::milliseconds timeout);
// Sets IsEnabled; the bus may start the service for it. True when the
// service accepted the change.
bool setAccessibilityBusEnabled(bool enabled, std::chrono::milliseconds timeout);

// Starts the first candidate whose program is found in an absolute folder of
// $PATH; false when none is installed or it could not be started.
bool launchFirstInstalled(const std::vector<std::vector<std::string>>& candidates);

}  // namespace quendrix::permissions
