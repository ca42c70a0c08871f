#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::TempDir;

TEST(UserDefaults, KeepsValuesAcrossInstancesInAPrivateFile) {
  TempDir dir;
  auto file = dir / "config/Quendrix/user-defaults.json";
  {
    UserDefaults defaults(file);
    EXPECT_FALSE(defaults.loadError());
    EXPECT_FALSE(defaults.boolValue("quendrix.dictationDiagnosticsEnabled"));
    ASSERT_TRUE(defaults.set("quendrix.dictationDiagnosticsEnabled", true));
    ASSERT_TRUE(defaults.set("globalShortcut.quendrix.pushToTalk", std::string("Ctrl+Alt+Space")));
    ASSERT_TRUE(defaults.set("gone", std::string("x")));
    ASSERT_TRUE(defaults.remove("gone"));
  }
  UserDefaults reread(file);
  EXPECT_TRUE(reread.boolValue("quendrix.dictationDiagnosticsEnabled"));
  EXPECT_EQ(reread.stringValue("globalShortcut.quendrix.pushToTalk"), "Ctrl+Alt+Space");
  EXPECT_EQ(reread.dictionaryRepresentation().size(), 2u);
  // A string is not a boolean and the other way round.
  EXPECT_FALSE(reread.boolValue("globalShortcut.quendrix.pushToTalk"));
  EXPECT_FALSE(reread.stringValue("quendrix.dictationDiagnosticsEnabled"));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(UserDefaults, FailedWriteChangesNothing) {
  TempDir dir;
  dir.write("blocker", "a file, not a folder");
  UserDefaults defaults(dir / "blocker/user-defaults.json");
  auto written = defaults.set("key", true);
  ASSERT_FALSE(written);
  EXPECT_FALSE(defaults.boolValue("key"));
  EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
}

TEST(UserDefaults, UnreadableFileStartsEmptyAndIsKeptAside) {
  TempDir dir;
  auto file = dir.write("user-defaults.json", "[not an object");
  UserDefaults defaults(file);
  ASSERT_TRUE(defaults.loadError());
  EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
  ASSERT_TRUE(defaults.set("key", true));
  auto aside = dir / "user-defaults.json.unreadable";
  EXPECT_EQ(*readWholeFile(aside), "[not an object");
  EXPECT_TRUE(UserDefaults(file).boolValue("key"));
}

}  // namespace
}  // namespace quendrix
