#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Profiles/Profile.h"

namespace quendrix {
namespace {

using nlohmann::json;

const char* kId = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

json minimal() { return json{{"id", kId}, {"name", "Work"}, {"hotkey", "hk"}, {"modelId", "tiny"}}; }

json entry() {
  return json{{"id", "11111111-2222-3333-4444-555555555555"},
              {"pattern", "next js"},
              {"replacement", "Next.js"},
              {"matchCaseSensitive", false},
              {"preserveLeadingCase", true}};
}

TEST(ProfileJson, ReadsDefaultsAndNullsAsAbsent) {
  struct Case {
    const char* what;
    json document;
    StreamingMode streaming;
    std::optional<std::string> rephraseHotkey;
    std::size_t dictionarySize;
  } cases[] = {
      {"only the required keys", minimal(), StreamingMode::finalOnly, std::nullopt, 0},
      {"nulls for every optional",
       [] {
         auto j = minimal();
         for (auto k : {"dictionary", "rephrasePrompt", "rephraseHotkey", "locale", "streamingMode",
                        "recordStartBehavior"}) {
           j[k] = nullptr;
         }
         return j;
       }(),
       StreamingMode::finalOnly, std::nullopt, 0},
      {"explicit values", [] { auto j = minimal(); j["streamingMode"] = "liveReplace"; j["rephraseHotkey"] = "";
        j["dictionary"] = json::array({entry()}); j["unknownKey"] = 3; return j; }(),
       StreamingMode::liveReplace, std::string(), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = profileFromJson(c.document);
    ASSERT_TRUE(profile) << profile.error().description;
    EXPECT_EQ(profile->id.string(), kId);
    EXPECT_EQ(profile->streamingMode, c.streaming);
    EXPECT_EQ(profile->recordStartBehavior, RecordStartBehavior::appendAtCursor);
    EXPECT_EQ(profile->rephraseHotkey, c.rephraseHotkey);
    EXPECT_EQ(profile->dictionary.size(), c.dictionarySize);
    if (c.dictionarySize == 0) {
      EXPECT_FALSE(profile->rephrasePrompt);
      EXPECT_FALSE(profile->locale);
    }
  }
}

TEST(ProfileJson, RefusesBadRecords) {
  using Kind = RecordDecodeError::Kind;
  auto with = [](const char* key, json value) {
    auto j = minimal();
    j[key] = std::move(value);
    return j;
  };
  auto without = [](const char* key) {
    auto j = minimal();
    j.erase(key);
    return j;
  };
  auto entryWithout = [](const char* key) {
    auto e = entry();
    e.erase(key);
    auto j = minimal();
    j["dictionary"] = json::array({e});
    return j;
  };
  struct Case {
    const char* what;
    json document;
    Kind kind;
    std::string key;
  } cases[] = {
      {"missing id", without("id"), Kind::keyNotFound, "id"},
      {"missing name", without("name"), Kind::keyNotFound, "name"},
      {"missing hotkey", without("hotkey"), Kind::keyNotFound, "hotkey"},
      {"missing modelId", without("modelId"), Kind::keyNotFound, "modelId"},
      {"null name", with("name", nullptr), Kind::valueNotFound, "name"},
      {"number name", with("name", 5), Kind::typeMismatch, "name"},
      {"id not a UUID", with("id", "not-a-uuid"), Kind::dataCorrupted, "id"},
      {"streamingMode in other case", with("streamingMode", "LiveReplace"), Kind::dataCorrupted, "streamingMode"},
      {"unknown streamingMode", with("streamingMode", "sometimes"), Kind::dataCorrupted, "streamingMode"},
      {"unknown recordStartBehavior", with("recordStartBehavior", "prepend"), Kind::dataCorrupted,
       "recordStartBehavior"},
      {"dictionary not an array", with("dictionary", json::object()), Kind::typeMismatch, "dictionary"},
      {"entry without pattern", entryWithout("pattern"), Kind::keyNotFound, "pattern"},
      {"locale a number", with("locale", 1), Kind::typeMismatch, "locale"},
      {"record not an object", json::array(), Kind::typeMismatch, "profile"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto profile = profileFromJson(c.document);
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().kind, c.kind) << profile.error().description;
    EXPECT_EQ(profile.error().key, c.key);
  }
}

TEST(ProfileJson, WritesNoKeyForAbsentOptionalsAndRoundTrips) {
  auto document = minimal();
  document["rephraseHotkey"] = nullptr;
  auto read = profileFromJson(document);
  ASSERT_TRUE(read);
  json written = toJson(*read);
  EXPECT_FALSE(written.contains("rephraseHotkey"));
  EXPECT_FALSE(written.contains("rephrasePrompt"));
  EXPECT_FALSE(written.contains("locale"));
  EXPECT_TRUE(written["dictionary"].is_array());
  EXPECT_EQ(written["streamingMode"], "finalOnly");
  EXPECT_EQ(written["recordStartBehavior"], "appendAtCursor");

  Profile full{Uuid::generate(), "Home", "a", "base.en", {}, "Be brief", "b", "de_DE", StreamingMode::off,
               RecordStartBehavior::replaceFieldContents};
  full.dictionary.push_back(DictionaryEntry{Uuid::generate(), "k8s", "Kubernetes", true, false});
  auto back = profileFromJson(toJson(full));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, full);
  Profile other = full;
  other.dictionary.clear();
  EXPECT_NE(other, full);
}

TEST(ProfileShortcutNames, AreDerivedFromTheLowerCaseIdentifier) {
  auto id = *Uuid::parse(kId);
  EXPECT_EQ(Profile::hotkeyIdentifier(id), "quendrix.profile.e621e1f8-c36c-495a-93fc-0c247a3e6e5f.pushToTalk");
  EXPECT_EQ(Profile::rephraseHotkeyIdentifier(id),
            "quendrix.profile.e621e1f8-c36c-495a-93fc-0c247a3e6e5f.rephraseLast");
  EXPECT_EQ(Profile::hotkeyIdentifier(id).size(), 64u);
  EXPECT_EQ(Profile::rephraseHotkeyIdentifier(id).size(), 66u);
}

}  // namespace
}  // namespace quendrix
