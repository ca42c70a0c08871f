#include "App/Instance/TriggerCommand.h"

#include <array>
#include <utility>

namespace quendrix {

namespace {

constexpr std::array<std::pair<TriggerAction, std::string_view>, 3> kActions{{
    {TriggerAction::press, "press"},
    {TriggerAction::release, "release"},
    {TriggerAction::toggle, "toggle"},
}};
constexpr std::string_view kProfileOption = "--profile";

std::optional<TriggerAction> actionOption(std::string_view argument) {
  if (argument.substr(0, 2) != "--") return std::nullopt;
  return triggerActionFromRawValue(argument.substr(2));
}

// Arguments made only of these characters need no quotes in a shell.
bool shellSafe(std::string_view argument) {
  if (argument.empty()) return false;
  for (const char c : argument) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("_-./=:@%+,").find(c) != std::string_view::npos;
    if (!safe) return false;
  }
  return true;
}

std::string shellQuoted(std::string_view argument) {
  if (shellSafe(argument)) return std::string(argument);
  std::string quoted = "'";
  for (const char c : argument) {
    if (c == '\'') quoted += "'\\''";
    else quoted += c;
  }
  return quoted + "'";
}

}  // namespace

const char kTriggerUsage[] =
    "Usage: quendrix                      start Quendrix, or open the running one's popover\n"
    "       quendrix --press   [--profile NAME]   the dictation hotkey goes down\n"
    "       quendrix --release [--profile NAME]   the dictation hotkey goes up\n"
    "       quendrix --toggle  [--profile NAME]   start dictating, or finish\n"
    "The triggers go to the running Quendrix; without --profile they act for the active profile.\n";

std::string_view rawValue(TriggerAction action) {
  for (const auto& [value, name] : kActions) {
    if (value == action) return name;
  }
  return {};
}

std::optional<TriggerAction> triggerActionFromRawValue(std::string_view raw) {
  for (const auto& [value, name] : kActions) {
    if (name == raw) return value;
  }
  return std::nullopt;
}

Expected<std::optional<TriggerCommand>, std::string> TriggerCommand::parse(const std::vector<std::string>& arguments) {
  std::optional<TriggerAction> action;
  std::optional<std::string> profile;
  std::optional<std::string> other;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (const auto named = actionOption(argument)) {
      if (action) return unexpected(std::string("give only one of --press, --release and --toggle"));
      action = named;
    } else if (argument == kProfileOption || argument.rfind(std::string(kProfileOption) + "=", 0) == 0) {
      if (profile) return unexpected(std::string("--profile is given twice"));
      if (argument == kProfileOption) {
        if (i + 1 == arguments.size()) return unexpected(std::string("--profile needs a profile name"));
        profile = arguments[++i];
      } else {
        profile = argument.substr(kProfileOption.size() + 1);
      }
      if (profile->empty()) return unexpected(std::string("--profile needs a profile name"));
      if (profile->size() > kMaxProfileNameBytes) return unexpected(std::string("the profile name is too long"));
    } else if (!other) {
      other = argument;
    }
  }
  if (!action) {
    if (profile) return unexpected(std::string("--profile goes with --press, --release or --toggle"));
    return std::optional<TriggerCommand>();
  }
  if (other) return unexpected("unexpected argument \"" + *other + "\" with --" + std::string(rawValue(*action)));
  return std::optional<TriggerCommand>(TriggerCommand{*action, std::move(profile)});
}

std::vector<std::string> TriggerCommand::arguments() const {
  std::vector<std::string> out{"--" + std::string(rawValue(action))};
  if (profile) {
    out.emplace_back(kProfileOption);
    out.push_back(*profile);
  }
  return out;
}

std::string TriggerCommand::toString(std::string_view program) const {
  std::string line = shellQuoted(program);
  for (const auto& argument : arguments()) line += " " + shellQuoted(argument);
  return line;
}

}  // namespace quendrix
