#include <sys/stat.h>

#include <memory>
#include <set>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Support/AtomicFile.h"
#include "QuendrixCore/UserDefaults/UserDefaults.h"
#include "Fifo.h"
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

std::set<std::string> filesIn(const std::filesystem::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

TEST(UserDefaults, UnreadableFilesStartEmptyAndAreEachKeptAside) {
  TempDir dir;
  auto file = dir / "user-defaults.json";
  std::string nested;
  for (int i = 0; i < 100; ++i) nested += "[";
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"not an object", "[not an object"},
      {"a second unreadable file", "{\"globalShortcut.quendrix.pushToTalk\": "},
      {"text after a NUL byte", std::string("{}\0garbage", 10)},
      {"nested too deep", "{\"a\": " + nested + "}"},
  };
  std::set<std::string> keptAside;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    dir.write("user-defaults.json", c.content);
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.loadError());
    EXPECT_LT(defaults.loadError()->size(), 200u);
    EXPECT_TRUE(defaults.dictionaryRepresentation().empty());
    ASSERT_TRUE(defaults.set("key", true));
    EXPECT_TRUE(UserDefaults(file).boolValue("key"));
    // Every earlier copy is still there, and this one beside them.
    std::set<std::string> now = filesIn(dir.path());
    now.erase("user-defaults.json");
    for (const auto& name : keptAside) EXPECT_TRUE(now.count(name)) << name;
    ASSERT_EQ(now.size(), keptAside.size() + 1);
    for (const auto& name : now) {
      if (keptAside.count(name)) continue;
      EXPECT_EQ(name.rfind("user-defaults.json.unreadable-", 0), 0u) << name;
      EXPECT_EQ(*readWholeFile(dir / name), c.content);
      keptAside.insert(name);
    }
  }
}

TEST(UserDefaults, NamedPipeIsUnreadableAndNeverBlocks) {
  TempDir dir;
  auto file = dir / "user-defaults.json";
  testing::makeFifo(file);
  std::unique_ptr<UserDefaults> defaults;
  EXPECT_TRUE(testing::returnsWithoutBlocking(file, [&] { defaults = std::make_unique<UserDefaults>(file); }));
  ASSERT_TRUE(defaults->loadError());
  ASSERT_TRUE(defaults->set("key", true));
  // The pipe was moved aside, not written into or replaced.
  std::set<std::string> names = filesIn(dir.path());
  ASSERT_EQ(names.size(), 2u);
  struct stat info {};
  for (const auto& name : names) {
    if (name == "user-defaults.json") continue;
    ASSERT_EQ(::lstat((dir / name).c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode)) << name;
  }
  EXPECT_TRUE(UserDefaults(file).boolValue("key"));
}

TEST(UserDefaults, KeepsValuesThisVersionDoesNotUse) {
  TempDir dir;
  const nlohmann::json others = {{"count", 3},
                                 {"ratio", 0.5},
                                 {"list", {1, "two", nullptr}},
                                 {"object", {{"nested", {{"deep", true}}}}},
                                 {"nothing", nullptr}};
  nlohmann::json content = others;
  content["flag"] = true;
  auto file = dir.write("user-defaults.json", content.dump());
  {
    UserDefaults defaults(file);
    ASSERT_FALSE(defaults.loadError());
    ASSERT_TRUE(defaults.set("text", std::string("x")));
    ASSERT_TRUE(defaults.remove("flag"));
  }
  auto written = nlohmann::json::parse(*readWholeFile(file));
  nlohmann::json expected = others;
  expected["text"] = "x";
  EXPECT_EQ(written, expected);

  // Such a key set to a value of ours, or removed, is gone for good.
  {
    UserDefaults defaults(file);
    ASSERT_TRUE(defaults.set("count", true));
    ASSERT_TRUE(defaults.remove("list"));
  }
  written = nlohmann::json::parse(*readWholeFile(file));
  EXPECT_EQ(written["count"], true);
  EXPECT_FALSE(written.contains("list"));
}

}  // namespace
}  // namespace quendrix
