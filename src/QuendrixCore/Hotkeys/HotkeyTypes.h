#pragma once
// The vocabulary of the dictation hotkey: the action name passed with a press
// or release, how the hotkey behaves (hold or toggle), and the contract
// between the hotkey bridge and the dictation coordinator.

#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "QuendrixCore/Profiles/RecordDecodeError.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix {

enum class HotkeyName { pushToTalk };

std::span<const HotkeyName> allHotkeyNames();
std::string_view rawValue(HotkeyName name);
std::optional<HotkeyName> hotkeyNameFromRawValue(std::string_view raw);

enum class HotkeyMode {
  holdToTalk,  // dictation runs while the key is held
  toggle,      // one tap starts, the next tap finishes
};

// Declaration order, which is the order of the Mode picker.
std::span<const HotkeyMode> allHotkeyModes();
std::string_view rawValue(HotkeyMode mode);
// Exact raw values only.
std::optional<HotkeyMode> hotkeyModeFromRawValue(std::string_view raw);
std::string_view displayName(HotkeyMode mode);

// Application-wide, held in memory; it leaves the process only inside a
// settings export.
struct HotkeySettings {
  HotkeyMode mode = HotkeyMode::holdToTalk;

  static HotkeySettings defaultSettings() { return {HotkeyMode::holdToTalk}; }

  friend bool operator==(const HotkeySettings&, const HotkeySettings&) = default;
};

// {"mode": "holdToTalk"}; "mode" is required and must be a known raw value.
nlohmann::json toJson(const HotkeySettings& settings);
Expected<HotkeySettings, RecordDecodeError> hotkeySettingsFromJson(const nlohmann::json& json);

// Implemented by the dictation coordinator; called by the hotkey bridge on
// the main thread, once per key-down and once per key-up of the active
// profile's dictation shortcut. The name is informational.
class HotkeyCoordinating {
 public:
  virtual ~HotkeyCoordinating() = default;
  HotkeyCoordinating() = default;
  HotkeyCoordinating(const HotkeyCoordinating&) = delete;
  HotkeyCoordinating& operator=(const HotkeyCoordinating&) = delete;

  virtual void hotkeyPressed(HotkeyName name) = 0;
  virtual void hotkeyReleased(HotkeyName name) = 0;
};

}  // namespace quendrix
