#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "QuendrixCore/Dictionary/DictionaryStore.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "TempDir.h"

namespace quendrix {
namespace {

using testing::TempDir;
using Code = DictionaryStore::StoreError::Code;

const char* kId1 = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
const char* kId2 = "0B6A6C1E-7D5B-4C61-9B0A-3E5F2A1C4D7E";

DictionaryEntry entry(const char* id, const char* pattern, const char* replacement = "r") {
  return {*Uuid::parse(id), pattern, replacement, false, true};
}

std::string entryJson(const char* id, const char* pattern, const std::string& extra = "") {
  return std::string("{\"id\":\"") + id + "\",\"pattern\":\"" + pattern +
         "\",\"replacement\":\"r\",\"matchCaseSensitive\":false,\"preserveLeadingCase\":true" + extra + "}";
}

TEST(DictionaryStore, DefaultFileIsInTheDataFolder) {
  TempDir dir;
  ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1);
  EXPECT_EQ(DictionaryStore::defaultURL(), dir / "Quendrix" / "dictionary.json");
  EXPECT_EQ(DictionaryStore().url(), dir / "Quendrix" / "dictionary.json");
  EXPECT_FALSE(std::filesystem::exists(dir / "Quendrix"));  // creating the store reads and makes nothing
  ::unsetenv("XDG_DATA_HOME");
}

TEST(DictionaryStore, LoadsAListOfEntries) {
  TempDir dir;
  const auto file = dir.write("dictionary.json", "[" + entryJson(kId1, "gonna") + "," +
                                                     entryJson("0b6a6c1e-7d5b-4c61-9b0a-3e5f2a1c4d7e", "wanna",
                                                               ",\"unknown\":1") +
                                                     "]");
  DictionaryStore store(file);
  ASSERT_TRUE(store.load());
  EXPECT_EQ(store.entries(), (std::vector<DictionaryEntry>{entry(kId1, "gonna"), entry(kId2, "wanna")}));
}

TEST(DictionaryStore, MissingFileIsAnEmptyList) {
  TempDir dir;
  DictionaryStore store(dir / "nothing.json");
  store.replaceAll({entry(kId1, "x")});
  ASSERT_TRUE(store.load());
  EXPECT_TRUE(store.entries().empty());
}

TEST(DictionaryStore, BadFilesFailAsAWholeAndKeepTheList) {
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"an entry lacks preserveLeadingCase",
       "[" + entryJson(kId2, "a") + ",{\"id\":\"" + kId1 +
           "\",\"pattern\":\"b\",\"replacement\":\"r\",\"matchCaseSensitive\":false}]"},
      {"a null flag", "[{\"id\":\"" + std::string(kId1) +
                          "\",\"pattern\":\"b\",\"replacement\":\"r\",\"matchCaseSensitive\":null,"
                          "\"preserveLeadingCase\":true}]"},
      {"a flag of the wrong type", "[{\"id\":\"" + std::string(kId1) +
                                       "\",\"pattern\":\"b\",\"replacement\":\"r\",\"matchCaseSensitive\":\"no\","
                                       "\"preserveLeadingCase\":true}]"},
      {"an identifier that is no UUID", "[" + entryJson("not-a-uuid", "a") + "]"},
      {"an object, not a list", entryJson(kId1, "a")},
      {"not JSON", "[{"},
      {"empty file", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    DictionaryStore store(dir.write("dictionary.json", c.content));
    store.replaceAll({entry(kId1, "kept")});
    const auto result = store.load();
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().code, Code::readFailed) << c.name;
    EXPECT_FALSE(result.error().detail.empty()) << c.name;
    EXPECT_EQ(store.entries(), std::vector<DictionaryEntry>{entry(kId1, "kept")}) << c.name;
  }
}

TEST(DictionaryStore, UnreadableFileIsAReadFailure) {
  TempDir dir;
  std::filesystem::create_directories(dir / "dictionary.json");  // a folder where the file should be
  DictionaryStore store(dir / "dictionary.json");
  const auto result = store.load();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::readFailed);

  // Text after a NUL byte, and nesting no list of entries needs.
  const std::string deepEntry =
      "[{\"id\": \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\", \"pattern\": \"a\", \"replacement\": \"b\", "
      "\"matchCaseSensitive\": false, \"preserveLeadingCase\": false, \"x\": " +
      std::string(100, '[') + std::string(100, ']') + "}]";
  for (const std::string& content : {std::string("[]\0[{\"x\": 1}]", 13), deepEntry}) {
    const auto file = dir.write("other.json", content);
    DictionaryStore other(file);
    const auto loaded = other.load();
    ASSERT_FALSE(loaded) << content;
    EXPECT_EQ(loaded.error().code, Code::readFailed);
  }
}

TEST(DictionaryStore, SaveWritesSortedPrettyJsonAndCreatesTheFolder) {
  TempDir dir;
  const auto file = dir / "deeper" / "Quendrix" / "dictionary.json";
  DictionaryStore store(file);
  store.replaceAll({entry("e621e1f8-c36c-495a-93fc-0c247a3e6e5f", "gonna", "going to")});
  ASSERT_TRUE(store.save());

  const auto text = readWholeFile(file);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[\n"
            "  {\n"
            "    \"id\": \"E621E1F8-C36C-495A-93FC-0C247A3E6E5F\",\n"
            "    \"matchCaseSensitive\": false,\n"
            "    \"pattern\": \"gonna\",\n"
            "    \"preserveLeadingCase\": true,\n"
            "    \"replacement\": \"going to\"\n"
            "  }\n"
            "]");
  DictionaryStore again(file);
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.entries(), store.entries());
}

TEST(DictionaryStore, SaveFailureIsAWriteFailure) {
  TempDir dir;
  dir.write("blocker", "a file where a folder should be");
  DictionaryStore store(dir / "blocker" / "dictionary.json");
  const auto result = store.save();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::writeFailed);
}

TEST(DictionaryStore, AddRejectsPatternsThatDifferOnlyInCase) {
  DictionaryStore store(std::filesystem::path("/nonexistent/dictionary.json"));
  ASSERT_TRUE(store.add(entry(kId1, "gonna")));
  const auto duplicate = store.add(entry(kId2, "Gonna"));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error(), (DictionaryStore::StoreError{Code::duplicatePattern, "Gonna"}));
  const auto accented = store.add(entry(kId2, "\xC3\x89T\xC3\x89"));  // ÉTÉ
  ASSERT_TRUE(accented);
  EXPECT_FALSE(store.add(entry(kId1, "\xC3\xA9t\xC3\xA9")));  // été
  EXPECT_EQ(store.entries().size(), 2u);
}

TEST(DictionaryStore, RemoveUpdateAndReplacerWorkOnTheList) {
  DictionaryStore store(std::filesystem::path("/nonexistent/dictionary.json"));
  store.replaceAll({entry(kId1, "a"), entry(kId2, "b"), entry(kId1, "c")});
  store.update(entry(kId2, "b", "changed"));
  EXPECT_EQ(store.entries()[1].replacement, "changed");

  store.remove(*Uuid::parse(kId1));  // every entry with that identifier
  EXPECT_EQ(store.entries(), std::vector<DictionaryEntry>{entry(kId2, "b", "changed")});

  store.update(entry(kId1, "ghost"));  // no such identifier: nothing happens
  store.remove(*Uuid::parse(kId1));
  EXPECT_EQ(store.entries().size(), 1u);
  EXPECT_EQ(store.makeReplacer().apply("a b"), "a changed");
}

}  // namespace
}  // namespace quendrix
