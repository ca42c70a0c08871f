#include "GnomeCustomShortcut.h"

#include <gio/gio.h>

#include <cctype>
#include <map>
#include <vector>

namespace quendrix {

namespace {

constexpr const char* kListSchema = "org.gnome.settings-daemon.plugins.media-keys";
constexpr const char* kEntrySchema = "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding";

bool schemaInstalled(const char* id) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, id, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);
  return true;
}

}  // namespace

bool GnomeCustomShortcut::available() { return schemaInstalled(kListSchema) && schemaInstalled(kEntrySchema); }

std::string GnomeCustomShortcut::accelerator(const KeyCombination& combination) {
  std::string out;
  if (combination.modifiers & KeyCombination::ctrl) out += "<Control>";
  if (combination.modifiers & KeyCombination::alt) out += "<Alt>";
  if (combination.modifiers & KeyCombination::shift) out += "<Shift>";
  if (combination.modifiers & KeyCombination::super) out += "<Super>";
  // Our key names are X keysym names but for a few common ones.
  static const std::map<std::string, std::string> keysyms = {
      {"Space", "space"}, {"Backspace", "BackSpace"}, {"PageUp", "Page_Up"}, {"PageDown", "Page_Down"}};
  std::string key = combination.key;
  if (auto named = keysyms.find(key); named != keysyms.end()) {
    key = named->second;
  } else if (key.size() == 1 && std::isupper(static_cast<unsigned char>(key[0]))) {
    key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  }
  return out + key;
}

Expected<void, std::string> GnomeCustomShortcut::bind(const KeyCombination& combination, const std::string& command,
                                                      const std::string& name) {
  if (!available()) return unexpected(std::string("GNOME's keyboard shortcut settings are not installed"));
  GSettings* entry = g_settings_new_with_path(kEntrySchema, kPath);
  const bool written = g_settings_set_string(entry, "name", name.c_str()) &&
                       g_settings_set_string(entry, "command", command.c_str()) &&
                       g_settings_set_string(entry, "binding", accelerator(combination).c_str());
  g_object_unref(entry);
  if (!written) return unexpected(std::string("the shortcut's settings could not be written"));

  // Listed once, after whatever the user has already.
  GSettings* list = g_settings_new(kListSchema);
  gchar** paths = g_settings_get_strv(list, "custom-keybindings");
  std::vector<const gchar*> updated;
  bool listed = false;
  for (gchar** p = paths; p && *p; ++p) {
    listed |= std::string(*p) == kPath;
    updated.push_back(*p);
  }
  if (!listed) updated.push_back(kPath);
  updated.push_back(nullptr);
  const bool stored = listed || g_settings_set_strv(list, "custom-keybindings", updated.data());
  g_strfreev(paths);
  g_settings_sync();
  g_object_unref(list);
  if (!stored) return unexpected(std::string("the list of custom shortcuts could not be written"));
  return {};
}

}  // namespace quendrix
