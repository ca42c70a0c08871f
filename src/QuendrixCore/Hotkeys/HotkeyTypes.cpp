#include "QuendrixCore/Hotkeys/HotkeyTypes.h"

#include <array>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Profiles/JsonFields.h"

namespace quendrix {
namespace {

constexpr std::array<HotkeyName, 1> kHotkeyNames{HotkeyName::pushToTalk};
constexpr std::array<HotkeyMode, 2> kHotkeyModes{HotkeyMode::holdToTalk, HotkeyMode::toggle};

}  // namespace

std::span<const HotkeyName> allHotkeyNames() { return kHotkeyNames; }
std::string_view rawValue(HotkeyName) { return "pushToTalk"; }

std::optional<HotkeyName> hotkeyNameFromRawValue(std::string_view raw) {
  if (raw == "pushToTalk") return HotkeyName::pushToTalk;
  return std::nullopt;
}

std::span<const HotkeyMode> allHotkeyModes() { return kHotkeyModes; }

std::string_view rawValue(HotkeyMode mode) { return mode == HotkeyMode::holdToTalk ? "holdToTalk" : "toggle"; }

std::optional<HotkeyMode> hotkeyModeFromRawValue(std::string_view raw) {
  if (raw == "holdToTalk") return HotkeyMode::holdToTalk;
  if (raw == "toggle") return HotkeyMode::toggle;
  return std::nullopt;
}

std::string_view displayName(HotkeyMode mode) {
  return mode == HotkeyMode::holdToTalk ? "Hold to talk" : "Toggle on tap";
}

nlohmann::json toJson(const HotkeySettings& settings) { return nlohmann::json{{"mode", rawValue(settings.mode)}}; }

Expected<HotkeySettings, RecordDecodeError> hotkeySettingsFromJson(const nlohmann::json& json) {
  if (auto object = json_fields::requireObject(json, "hotkeys"); !object) return unexpected(object.error());
  auto raw = json_fields::requiredString(json, "mode");
  if (!raw) return unexpected(raw.error());
  auto mode = hotkeyModeFromRawValue(*raw);
  if (!mode) return unexpected(json_fields::dataCorrupted("mode", "unknown value " + json_fields::quotedExcerpt(*raw)));
  return HotkeySettings{*mode};
}

}  // namespace quendrix
