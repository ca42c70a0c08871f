// The custom keyboard shortcut written into GNOME's settings, read back
// through the same settings (an in-memory store: nothing of the machine's).

#include "Platform/GnomeShortcuts/GnomeCustomShortcut.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace quendrix {
namespace {

class GnomeCustomShortcutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!GnomeCustomShortcut::available()) GTEST_SKIP() << "GNOME's settings schemas are not installed";
  }
  static std::vector<std::string> listed() {
    GSettings* list = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
    gchar** paths = g_settings_get_strv(list, "custom-keybindings");
    std::vector<std::string> out;
    for (gchar** p = paths; p && *p; ++p) out.emplace_back(*p);
    g_strfreev(paths);
    g_object_unref(list);
    return out;
  }
  static std::string entry(const char* key) {
    GSettings* settings = g_settings_new_with_path("org.gnome.settings-daemon.plugins.media-keys.custom-keybinding",
                                                   GnomeCustomShortcut::kPath);
    gchar* value = g_settings_get_string(settings, key);
    std::string out = value;
    g_free(value);
    g_object_unref(settings);
    return out;
  }
};

TEST_F(GnomeCustomShortcutTest, BindsOnceAfterTheUsersOwnShortcuts) {
  // The user's own custom shortcut stays, first.
  GSettings* list = g_settings_new("org.gnome.settings-daemon.plugins.media-keys");
  const gchar* mine[] = {"/org/gnome/settings-daemon/plugins/media-keys/custom-keybindings/custom0/", nullptr};
  ASSERT_TRUE(g_settings_set_strv(list, "custom-keybindings", mine));
  g_object_unref(list);

  ASSERT_TRUE(GnomeCustomShortcut::bind(*KeyCombination::parse("Ctrl+Alt+D"), "/usr/bin/quendrix --toggle",
                                        "Quendrix dictation").has_value());
  ASSERT_TRUE(GnomeCustomShortcut::bind(*KeyCombination::parse("Super+Space"), "/usr/bin/quendrix --toggle",
                                        "Quendrix dictation").has_value());
  EXPECT_EQ(listed(), (std::vector<std::string>{mine[0], GnomeCustomShortcut::kPath}));
  EXPECT_EQ(entry("binding"), "<Super>space");
  EXPECT_EQ(entry("command"), "/usr/bin/quendrix --toggle");
  EXPECT_EQ(entry("name"), "Quendrix dictation");
}

TEST(GnomeAccelerator, WritesGnomesKeyNames) {
  EXPECT_EQ(GnomeCustomShortcut::accelerator(*KeyCombination::parse("Ctrl+Alt+D")), "<Control><Alt>d");
  EXPECT_EQ(GnomeCustomShortcut::accelerator(*KeyCombination::parse("Shift+F9")), "<Shift>F9");
  EXPECT_EQ(GnomeCustomShortcut::accelerator(*KeyCombination::parse("Ctrl+PageUp")), "<Control>Page_Up");
}

}  // namespace
}  // namespace quendrix
