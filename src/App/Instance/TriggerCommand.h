#pragma once
// The command-line triggers: what a key binding of the desktop runs where the
// program cannot grab keys itself (Wayland desktops without a shortcuts
// portal). They go to the running instance and never start the program.
//
//   quendrix --press   [--profile NAME]   the dictation hotkey goes down
//   quendrix --release [--profile NAME]   the dictation hotkey goes up
//   quendrix --toggle  [--profile NAME]   one tap in toggle mode, whatever
//                                         the stored hotkey mode
//
// Without --profile they act for the active profile. Profile names match as
// the profiles panel compares them (case and surrounding spaces ignored).
//
// Immutable values; parse() and toString() are the one place that knows the
// option names, for the sender and for whoever shows the commands to bind.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

enum class TriggerAction { press, release, toggle };

// Longer profile names are refused wherever a trigger comes in, before they
// are looked up (or echoed in an answer): far beyond any name a person gives.
inline constexpr std::size_t kMaxProfileNameBytes = 1024;

// "press", "release", "toggle": the action's name on the instance channel.
std::string_view rawValue(TriggerAction action);
std::optional<TriggerAction> triggerActionFromRawValue(std::string_view raw);

struct TriggerCommand {
  TriggerAction action = TriggerAction::toggle;
  std::optional<std::string> profile;  // none: the active profile

  // The arguments after the program's name. No trigger option: none (a plain
  // launch; the rest is left to the toolkit, which takes its own options).
  // A trigger with anything but its own options: an error text for the user.
  static Expected<std::optional<TriggerCommand>, std::string> parse(const std::vector<std::string>& arguments);

  // The arguments that parse() reads back into this command.
  std::vector<std::string> arguments() const;
  // The whole command line as a shell (or a desktop's key binding) runs it,
  // each argument quoted where it needs to be.
  std::string toString(std::string_view program = "quendrix") const;

  friend bool operator==(const TriggerCommand&, const TriggerCommand&) = default;
};

// The lines `quendrix --help` prints.
extern const char kTriggerUsage[];

}  // namespace quendrix
