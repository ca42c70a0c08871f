#pragma once
// Builds and encodes the settings file. Pure functions; any thread.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "QuendrixCore/SettingsExportImport/SettingsBundle.h"
#include "QuendrixCore/Support/Expected.h"

namespace quendrix::SettingsExporter {

// Schema version 1 and the arguments in their fields.
SettingsBundle makeBundle(std::vector<Profile> profiles, std::vector<DictionaryEntry> dictionary,
                          SettingsLLMBundle llm, SettingsHotkeysBundle hotkeys, std::string_view readme,
                          std::chrono::system_clock::time_point now);

// Pretty-printed JSON with sorted keys; every key always present, absent
// optional profile fields left out. Fails, with the encoder's description,
// only on text that is not valid UTF-8.
Expected<std::string, std::string> encode(const SettingsBundle& bundle);

}  // namespace quendrix::SettingsExporter
