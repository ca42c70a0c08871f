// Opening at login through the autostart entry, against real files in a
// private folder.

#include "App/Services/LoginItemController.h"

#include <sys/stat.h>

#include <cstdlib>

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include "QuendrixCore/Support/AtomicFile.h"
#include "ChildProcess.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::TempDir;

class LoginItemControllerTest : public ::testing::Test {
 protected:
  std::filesystem::path entry() const { return dir_ / "config/autostart/org.quendrix.Quendrix.desktop"; }

  LoginItemController controller(std::filesystem::path program = "/usr/bin/quendrix") {
    return LoginItemController(entry(), std::move(program), [this](std::string_view line) { log_.emplace_back(line); });
  }

  std::string entryText() const {
    auto text = readWholeFile(entry());
    return text ? *text : "";
  }

  TempDir dir_;
  std::vector<std::string> log_;
};

TEST_F(LoginItemControllerTest, OnWritesTheEntryAndOffRemovesIt) {
  auto login = controller();
  EXPECT_FALSE(login.isEnabled());

  EXPECT_TRUE(login.set(true));
  EXPECT_TRUE(login.isEnabled());
  EXPECT_EQ(entryText(),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Quendrix\n"
            "Exec=/usr/bin/quendrix\n"
            "Icon=org.quendrix.Quendrix\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  struct stat info {};
  ASSERT_EQ(::stat(entry().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // On again keeps one entry; the folder holds nothing else (no temporary).
  EXPECT_TRUE(login.set(true));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(entry().parent_path()), {}), 1);

  EXPECT_TRUE(login.set(false));
  EXPECT_FALSE(login.isEnabled());
  EXPECT_FALSE(std::filesystem::exists(entry()));
  EXPECT_TRUE(log_.empty());
}

TEST_F(LoginItemControllerTest, OffWhenNeverOnWritesTheFailureLine) {
  auto login = controller();
  EXPECT_FALSE(login.set(false));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0], "Quendrix: login item toggle failed: remove: No such file or directory");
  EXPECT_FALSE(login.isEnabled());
}

TEST_F(LoginItemControllerTest, AnUnwritableFolderFailsWithTheReason) {
  // A file where the autostart folder belongs: no permission bits involved,
  // so this holds for root as well.
  dir_.write("config/autostart", "not a folder");
  auto login = controller();
  EXPECT_FALSE(login.set(true));
  ASSERT_EQ(log_.size(), 1u);
  EXPECT_EQ(log_[0].rfind("Quendrix: login item toggle failed: create folder: ", 0), 0u) << log_[0];
  EXPECT_FALSE(login.isEnabled());

  // And an entry path taken by a folder cannot be replaced.
  TempDir other;
  std::filesystem::create_directories(other / "autostart/org.quendrix.Quendrix.desktop");
  std::vector<std::string> lines;
  LoginItemController blocked(other / "autostart/org.quendrix.Quendrix.desktop", "/usr/bin/quendrix",
                              [&](std::string_view line) { lines.emplace_back(line); });
  EXPECT_FALSE(blocked.set(true));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Quendrix: login item toggle failed: rename: ", 0), 0u) << lines[0];
  EXPECT_FALSE(blocked.isEnabled());
}

TEST_F(LoginItemControllerTest, IsEnabledReadsTheEntryAsTheDesktopDoes) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nullopt: a folder in its place
    bool enabled;
  };
  const Case cases[] = {
      {"our entry", LoginItemController::entryText("/usr/bin/quendrix"), true},
      {"hidden by the user", "[Desktop Entry]\nType=Application\nExec=quendrix\nHidden=true\n", false},
      {"switched off in GNOME", "[Desktop Entry]\nExec=quendrix\nX-GNOME-Autostart-enabled=false\n", false},
      {"Hidden in another group only", "[Desktop Entry]\nExec=quendrix\n[Desktop Action x]\nHidden=true\n", true},
      {"Hidden=false", "[Desktop Entry]\nExec=quendrix\nHidden=false\n", true},
      {"a folder, not a file", std::nullopt, false},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(entry());
    if (c.text) {
      dir_.write("config/autostart/org.quendrix.Quendrix.desktop", *c.text);
    } else {
      std::filesystem::create_directories(entry());
    }
    EXPECT_EQ(controller().isEnabled(), c.enabled) << c.name;
  }
}

TEST(LoginItemControllerExec, QuotesAndEscapesTheProgramPath) {
  struct Case {
    const char* path;
    const char* exec;
  };
  const Case cases[] = {
      {"/usr/bin/quendrix", "/usr/bin/quendrix"},
      {"/opt/My Apps/quendrix", "\"/opt/My Apps/quendrix\""},
      {"/opt/a$b/quendrix", "\"/opt/a\\\\$b/quendrix\""},
      {"/opt/back\\slash/q", "\"/opt/back\\\\\\\\slash/q\""},
      {"/opt/\"q\"/x", "\"/opt/\\\\\"q\\\\\"/x\""},
      {"/opt/100%/quendrix", "/opt/100%%/quendrix"},
      {"/opt/tab\there/q", "\"/opt/tab\\there/q\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LoginItemController::execArgument(c.path), c.exec) << c.path;
}

// The entry as the desktop reads and starts it: GLib's own desktop-entry
// loader (which GNOME, Cinnamon, Xfce and others start autostart entries
// through) with a real program at a hostile path. Either GLib starts it, or
// the switch refuses with a reason and leaves no entry behind.
TEST_F(LoginItemControllerTest, GLibStartsTheEntryForHostilePathsOrTheSwitchSaysWhyNot) {
  struct Case {
    const char* folder;
    bool startable;
  };
  const Case cases[] = {
      {"plain", true},
      {"My Apps", true},
      {"a$b`c", true},
      {"back\\slash", true},
      {"\"quoted\" 'and' single", true},
      {"tab\there", true},
      {"new\nline", true},
      {"caf\u00e9 \u00fcber", true},
      {"100%", false},
      {"%f and %u", false},
      {"not-utf8-\xff", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    std::filesystem::remove_all(dir_ / "config");
    const auto program = dir_ / "programs" / c.folder / "quendrix";
    const auto marker = dir_ / "started";
    std::filesystem::remove(marker);
    std::filesystem::create_directories(program.parent_path());
    ASSERT_TRUE(writeFileAtomically(program, "#!/bin/sh\n: > \"$QUENDRIX_TEST_MARKER\"\n", 0755));

    auto login = controller(program);
    auto set = login.set(true);
    if (!c.startable) {
      ASSERT_FALSE(set);
      EXPECT_NE(set.error().find("cannot start"), std::string::npos) << set.error();
      EXPECT_FALSE(std::filesystem::exists(entry()));
      EXPECT_FALSE(login.isEnabled());
      continue;
    }
    ASSERT_TRUE(set) << set.error();
    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
    ASSERT_NE(info, nullptr) << "GLib refused the entry:\n" << entryText();
    GAppLaunchContext* context = g_app_launch_context_new();
    g_app_launch_context_setenv(context, "QUENDRIX_TEST_MARKER", marker.c_str());
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, context, &error);
    EXPECT_TRUE(launched) << (error ? error->message : "");
    if (error) g_error_free(error);
    g_object_unref(context);
    g_object_unref(info);
    EXPECT_TRUE(testing::waitFor([&] { return std::filesystem::exists(marker); }, std::chrono::minutes(2)))
        << "the program at the entry's path never ran:\n" << entryText();
  }
}

TEST(LoginItemControllerDefaults, EntryUnderTheConfigFolderAndTheRunningProgram) {
  TempDir config;
  const char* old = std::getenv("XDG_CONFIG_HOME");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  EXPECT_EQ(LoginItemController::defaultEntryPath(), config / "autostart/org.quendrix.Quendrix.desktop");
  ::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
  ::setenv("HOME", config.path().c_str(), 1);
  EXPECT_EQ(LoginItemController::defaultEntryPath(), config / ".config/autostart/org.quendrix.Quendrix.desktop");
  if (saved) {
    ::setenv("XDG_CONFIG_HOME", saved->c_str(), 1);
  } else {
    ::unsetenv("XDG_CONFIG_HOME");
  }

  const auto program = LoginItemController::runningProgram();
  EXPECT_TRUE(program.is_absolute());
  EXPECT_EQ(program.filename(), "LoginItemControllerTest");
}

}  // namespace
}  // namespace quendrix
