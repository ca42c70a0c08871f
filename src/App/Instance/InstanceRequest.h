#pragma once
// What a later launch asks of the running instance, and the answer it gets,
// with their one-line form on the local channel (a JSON object per line).
//
// Immutable values.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "App/Instance/TriggerCommand.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

// Exit statuses of a later launch.
inline constexpr int kExitHandedOver = 0;
inline constexpr int kExitFailed = 1;
// A malformed command line, or a profile name that matches no profile.
inline constexpr int kExitUsage = 2;

struct InstanceRequest {
  std::optional<TriggerCommand> trigger;  // none: open the popover
  // When the desktop started the trigger's command (CLOCK_BOOTTIME), which
  // is when the key binding ran; the request arrives later. Only the local
  // channel carries it.
  std::optional<std::chrono::nanoseconds> commandStarted;
  friend bool operator==(const InstanceRequest&, const InstanceRequest&) = default;
};

struct InstanceReply {
  int exitStatus = kExitHandedOver;  // what the later launch exits with
  std::string message;               // for its standard error; empty on success
  friend bool operator==(const InstanceReply&, const InstanceReply&) = default;
};

// One line each, without the line end.
std::string encodeRequestLine(const InstanceRequest& request);
Expected<InstanceRequest, std::string> decodeRequestLine(std::string_view line);
std::string encodeReplyLine(const InstanceReply& reply);
Expected<InstanceReply, std::string> decodeReplyLine(std::string_view line);

}  // namespace quendrix
