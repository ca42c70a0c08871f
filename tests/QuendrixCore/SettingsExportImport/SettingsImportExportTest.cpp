#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QuendrixCore/SettingsExportImport/SettingsExporter.h"
#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/SettingsExportImport/SettingsImporter.h"

namespace quendrix {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Code = SettingsImportError::Code;

Profile makeProfile(std::string name, std::optional<std::string> rephrase = "own.rephrase") {
  Profile p;
  p.id = Uuid::generate();
  p.name = std::move(name);
  p.hotkey = Profile::hotkeyIdentifier(p.id);
  p.modelId = "base";
  p.rephraseHotkey = std::move(rephrase);
  return p;
}

DictionaryEntry makeEntry(std::string pattern) { return DictionaryEntry{Uuid::generate(), std::move(pattern), "r"}; }

SettingsLLMBundle llm() { return {"anthropic", "Rewrite clearly.", "gpt-4o-mini", "llama-3.1-8b", "claude-3-5"}; }

// A valid file as a JSON value, for tests that break one part of it.
json validDocument() {
  auto bundle = SettingsExporter::makeBundle({makeProfile("Work")}, {}, llm(), {HotkeyMode::toggle},
                                             SettingsBundle::defaultReadme, std::chrono::system_clock::now());
  return json::parse(*SettingsExporter::encode(bundle));
}

TEST(SettingsExport, WritesEveryKeyAndNoSecret) {
  Profile work = makeProfile("Work");
  work.dictionary = {makeEntry("k8s")};
  Profile home = makeProfile("Home", std::nullopt);
  auto exportedAt = std::chrono::sys_days(std::chrono::year(2026) / 3 / 1) + 9h + 30min + 15s + 250ms;
  auto bundle = SettingsExporter::makeBundle({work, home}, {}, llm(), {HotkeyMode::holdToTalk},
                                             SettingsBundle::defaultReadme, exportedAt);
  auto bytes = SettingsExporter::encode(bundle);
  ASSERT_TRUE(bytes);
  auto document = json::parse(*bytes);
  EXPECT_EQ(document["schemaVersion"], 1);
  EXPECT_EQ(document["dictionary"], json::array());
  ASSERT_EQ(document["profiles"].size(), 2u);
  EXPECT_EQ(document["profiles"][0]["dictionary"].size(), 1u);
  EXPECT_FALSE(document["profiles"][1].contains("rephraseHotkey"));
  EXPECT_EQ(document["exportedAt"], "2026-03-01T09:30:15Z");
  EXPECT_EQ(document["llm"].size(), 5u);  // no key among them
  EXPECT_EQ(document["hotkeys"], (json{{"mode", "holdToTalk"}}));
  EXPECT_EQ(document["__readme"], std::string(SettingsBundle::defaultReadme));
  EXPECT_LT(bytes->find("\"__readme\""), bytes->find("\"dictionary\""));

  auto decoded = SettingsImporter::decode(*bytes);
  ASSERT_TRUE(decoded) << decoded.error().userFacingMessage();
  auto expected = bundle;
  expected.exportedAt = std::chrono::floor<std::chrono::seconds>(exportedAt);
  EXPECT_EQ(*decoded, expected);
}

TEST(SettingsExport, TakesTheRephraseSettingsWithoutAKey) {
  RephraseSettings settings;
  settings.provider = LLMProviderID::openai;
  settings.anthropicModel = "claude-x";
  auto bundle = SettingsLLMBundle::from(settings);
  EXPECT_EQ(bundle, (SettingsLLMBundle{"openai", settings.defaultPrompt, settings.openAIModel, settings.groqModel,
                                       "claude-x"}));
}

TEST(SettingsImport, ReportsEachFaultWithItsText) {
  auto edit = [](std::function<void(json&)> change) {
    json document = validDocument();
    change(document);
    return document.dump();
  };
  struct Case {
    const char* what;
    std::string bytes;
    Code code;
    std::string message;  // a prefix of the user text
  } cases[] = {
      {"zero bytes", "", Code::empty, "That file looks empty."},
      {"only spaces", "   ", Code::malformedJSON, "That file isn't a valid Quendrix export. ("},
      {"not JSON", "{\"schemaVersion\": 1,", Code::malformedJSON, "That file isn't a valid Quendrix export. ("},
      {"newer schema, other keys missing", "{\"schemaVersion\": 2}", Code::unsupportedSchemaVersion,
       "This export is from a newer Quendrix (schema v2; this build supports v1). Upgrade to import it."},
      {"newer schema written as 3.0", "{\"schemaVersion\": 3.0}", Code::unsupportedSchemaVersion,
       "This export is from a newer Quendrix (schema v3;"},
      {"schema far out of range", "{\"schemaVersion\": 1e300}", Code::malformedJSON,
       "That file isn't a valid Quendrix export. (schemaVersion: out of range)"},
      {"schema a fraction", edit([](json& d) { d["schemaVersion"] = 1.5; }), Code::malformedJSON,
       "That file isn't a valid Quendrix export. ("},
      {"schema above the integer range", edit([](json& d) { d["schemaVersion"] = 18446744073709551615ull; }),
       Code::malformedJSON, "That file isn't a valid Quendrix export. ("},
      {"schema as a string", edit([](json& d) { d["schemaVersion"] = "2"; }), Code::malformedJSON,
       "That file isn't a valid Quendrix export. ("},
      {"no llm", edit([](json& d) { d.erase("llm"); }), Code::missingRequiredField,
       "The export is missing a required field: llm."},
      {"profile without a name", edit([](json& d) { d["profiles"][0].erase("name"); }), Code::missingRequiredField,
       "The export is missing a required field: name."},
      {"llm without groqModel", edit([](json& d) { d["llm"].erase("groqModel"); }), Code::missingRequiredField,
       "The export is missing a required field: groqModel."},
      {"hotkeys without mode", edit([](json& d) { d["hotkeys"].erase("mode"); }), Code::missingRequiredField,
       "The export is missing a required field: mode."},
      {"unknown hotkey mode", edit([](json& d) { d["hotkeys"]["mode"] = "press"; }), Code::malformedJSON,
       "That file isn't a valid Quendrix export. ("},
      {"null profile list", edit([](json& d) { d["profiles"] = nullptr; }), Code::malformedJSON,
       "That file isn't a valid Quendrix export. ("},
      {"bad UUID", edit([](json& d) { d["profiles"][0]["id"] = "nope"; }), Code::malformedJSON,
       "That file isn't a valid Quendrix export. ("},
      {"fractional seconds in the date", edit([](json& d) { d["exportedAt"] = "2026-03-01T09:30:15.5Z"; }),
       Code::malformedJSON, "That file isn't a valid Quendrix export. ("},
      {"date without a time zone", edit([](json& d) { d["exportedAt"] = "2026-03-01T09:30:15"; }),
       Code::malformedJSON, "That file isn't a valid Quendrix export. ("},
      {"schema 0", edit([](json& d) { d["schemaVersion"] = 0; }), Code::malformedJSON,
       "That file isn't a valid Quendrix export. ("},
      {"schema below 0", edit([](json& d) { d["schemaVersion"] = -3; }), Code::malformedJSON,
       "That file isn't a valid Quendrix export. ("},
      {"date after what the clock holds", edit([](json& d) { d["exportedAt"] = "2300-01-01T00:00:00Z"; }),
       Code::malformedJSON, "That file isn't a valid Quendrix export. ("},
      {"date before what the clock holds", edit([](json& d) { d["exportedAt"] = "1600-01-01T00:00:00Z"; }),
       Code::malformedJSON, "That file isn't a valid Quendrix export. ("},
      {"text after a NUL byte", validDocument().dump() + std::string(1, '\0') + "garbage", Code::malformedJSON,
       "That file isn't a valid Quendrix export. ("},
      {"nested deeper than the format needs",
       edit([](json& d) {
         json deep = json::array();
         for (int i = 0; i < 100; ++i) deep = json::array({deep});
         d["extra"] = deep;
       }),
       Code::malformedJSON, "That file isn't a valid Quendrix export. ("},
      {"larger than the cap", std::string(SettingsImporter::kMaxFileBytes + 1, ' '), Code::malformedJSON,
       "That file isn't a valid Quendrix export. (the file is larger than 4 MiB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = SettingsImporter::decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code, c.code) << decoded.error().userFacingMessage();
    EXPECT_EQ(decoded.error().userFacingMessage().rfind(c.message, 0), 0u) << decoded.error().userFacingMessage();
  }
}

TEST(SettingsImport, KeepsErrorTextsShortWhateverTheInput) {
  auto edit = [](std::function<void(json&)> change) {
    json document = validDocument();
    change(document);
    return document.dump();
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"an unterminated 3 MiB string", "{\"__readme\": \"" + std::string(3u << 20, 'x')},
      {"4 MiB of opening brackets", std::string(SettingsImporter::kMaxFileBytes, '[')},
      {"a 3 MiB invalid literal", "{\"a\": " + std::string(3u << 20, 'n') + "}"},
      {"a 3 MiB date", edit([](json& d) { d["exportedAt"] = std::string(3u << 20, '2'); })},
      {"a 3 MiB profile identifier", edit([](json& d) { d["profiles"][0]["id"] = std::string(3u << 20, 'f'); })},
      {"a 3 MiB streaming mode",
       edit([](json& d) { d["profiles"][0]["streamingMode"] = std::string(3u << 20, 'x'); })},
      {"a 3 MiB hotkey mode", edit([](json& d) { d["hotkeys"]["mode"] = std::string(3u << 20, 'x'); })},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto decoded = SettingsImporter::decode(c.bytes);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().code, Code::malformedJSON);
    EXPECT_LT(decoded.error().userFacingMessage().size(), 300u) << decoded.error().userFacingMessage().substr(0, 300);
  }
}

TEST(SettingsImport, AcceptsWhatTheFormatAllows) {
  struct Case {
    const char* what;
    std::function<void(json&)> change;
    std::function<void(const SettingsBundle&)> check;
  } cases[] = {
      {"the latest date the clock holds", [](json& d) { d["exportedAt"] = "2262-04-11T23:47:16Z"; },
       [](auto& b) { EXPECT_EQ(formatIso8601(b.exportedAt), "2262-04-11T23:47:16Z"); }},
      {"no anthropicModel", [](json& d) { d["llm"].erase("anthropicModel"); },
       [](auto& b) { EXPECT_EQ(b.llm.anthropicModel, ""); }},
      {"null anthropicModel", [](json& d) { d["llm"]["anthropicModel"] = nullptr; },
       [](auto& b) { EXPECT_EQ(b.llm.anthropicModel, ""); }},
      {"unknown provider", [](json& d) { d["llm"]["provider"] = "mistral"; },
       [](auto& b) { EXPECT_EQ(b.llm.provider, "mistral"); }},
      {"date with an offset", [](json& d) { d["exportedAt"] = "2026-03-01T10:30:15+01:00"; },
       [](auto& b) { EXPECT_EQ(formatIso8601(b.exportedAt), "2026-03-01T09:30:15Z"); }},
      {"unknown keys", [](json& d) { d["extra"] = json::array({1, 2}); }, [](auto&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json document = validDocument();
    c.change(document);
    auto decoded = SettingsImporter::decode(document.dump());
    ASSERT_TRUE(decoded) << decoded.error().userFacingMessage();
    c.check(*decoded);
  }
}

std::vector<std::string> namesOf(const std::vector<Profile>& profiles) {
  std::vector<std::string> names;
  for (const auto& p : profiles) names.push_back(p.name);
  return names;
}

TEST(SettingsMerge, RenamesClashingNamesAndKeepsNamesUnique) {
  struct Case {
    const char* what;
    std::vector<std::string> existing;
    std::vector<std::string> imported;
    std::vector<std::string> merged;
    std::vector<ProfileRename> renames;
  } cases[] = {
      {"no clash", {"Default"}, {"Work"}, {"Default", "Work"}, {}},
      {"clash in other case", {"Default", "Work"}, {"work"}, {"Default", "Work", "work (imported)"},
       {{"work", "work (imported)"}}},
      {"renamed name taken too", {"Work", "work (imported)"}, {"work"}, {"Work", "work (imported)", "work (imported) 2"},
       {{"work", "work (imported) 2"}}},
      {"two imported with one new name", {"Default"}, {"Work", "Work"}, {"Default", "Work", "Work (imported)"},
       {{"Work", "Work (imported)"}}},
      {"equal once trimmed", {"Work"}, {"Work "}, {"Work", "Work (imported)"}, {{"Work ", "Work (imported)"}}},
      {"an existing name with a trailing space", {"Work "}, {"work"}, {"Work ", "work (imported)"},
       {{"work", "work (imported)"}}},
      {"canonically equivalent", {"Caf\u00e9"}, {"CAFE\u0301"}, {"Caf\u00e9", "CAFE\u0301 (imported)"},
       {{"CAFE\u0301", "CAFE\u0301 (imported)"}}},
      {"imported names equal once trimmed", {"Default"}, {" Home", "Home\n"}, {"Default", "Home", "Home (imported)"},
       {{" Home", "Home"}, {"Home\n", "Home (imported)"}}},
      {"empty names", {"Default"}, {"", "  "}, {"Default", "", "(imported)"}, {{"  ", "(imported)"}}},
      {"many of one name, numbered names already taken", {"a", "A (imported) 3"}, {"a", "a", "a", "a", "a (imported)"},
       {"a", "A (imported) 3", "a (imported)", "a (imported) 2", "a (imported) 4", "a (imported) 5",
        "a (imported) (imported)"},
       {{"a", "a (imported)"},
        {"a", "a (imported) 2"},
        {"a", "a (imported) 4"},
        {"a", "a (imported) 5"},
        {"a (imported)", "a (imported) (imported)"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<Profile> existing, imported;
    for (const auto& n : c.existing) existing.push_back(makeProfile(n));
    for (const auto& n : c.imported) imported.push_back(makeProfile(n));
    SettingsBundle bundle{1, "", imported, {}, llm(), {HotkeyMode::toggle}, {}};
    auto result = SettingsImporter::merge(bundle, existing, {}, existing.front().id);
    EXPECT_EQ(namesOf(result.profiles), c.merged);
    EXPECT_EQ(result.plan.renamedProfiles, c.renames);
    EXPECT_EQ(result.plan.newProfiles, imported);
    EXPECT_EQ(result.activeProfileID, existing.front().id);
  }
}

TEST(SettingsMerge, EveryMergedProfileStaysEditableInTheStore) {
  std::vector<Profile> existing{makeProfile("Default", std::nullopt), makeProfile("Work", std::nullopt),
                                makeProfile("Caf\u00e9", std::nullopt)};
  SettingsBundle bundle{1, "", {makeProfile("Work "), makeProfile(" default"), makeProfile("Cafe\u0301"),
                                makeProfile(""), makeProfile(" ")},
                        {}, llm(), {}, {}};
  auto result = SettingsImporter::merge(bundle, existing, {}, existing.front().id);
  ProfileStore store(std::filesystem::path("/nonexistent/profiles.json"));
  store.replaceAll(result.profiles, result.activeProfileID);
  for (const auto& profile : result.profiles) {
    auto updated = store.update(profile);
    EXPECT_TRUE(updated) << "\"" << profile.name << "\" can no longer be edited: " << updated.error().text;
  }
}

TEST(SettingsMerge, NeverTrustsIdentifiersOrShortcutNamesFromTheFile) {
  Profile mine = makeProfile("Mine");
  Profile victim = makeProfile("Victim");
  // The same profile exported and imported back, and a crafted one that
  // claims another profile's shortcut names and has no rephrase name.
  Profile again = mine;
  Profile crafted = makeProfile("Crafted", std::nullopt);
  crafted.hotkey = victim.hotkey;
  Profile twin = crafted;  // the same identifier twice in the file
  twin.name = "Twin";
  SettingsBundle bundle{1, "", {again, crafted, twin}, {}, llm(), {}, {}};
  auto result = SettingsImporter::merge(bundle, {mine, victim}, {}, mine.id);

  ASSERT_EQ(result.profiles.size(), 5u);
  std::set<Uuid> ids;
  std::set<std::string> shortcutNames;
  for (const auto& p : result.profiles) {
    ids.insert(p.id);
    shortcutNames.insert(p.hotkey);
    ASSERT_TRUE(p.rephraseHotkey) << p.name;
    shortcutNames.insert(*p.rephraseHotkey);
  }
  EXPECT_EQ(ids.size(), 5u);
  EXPECT_EQ(shortcutNames.size(), 9u);  // mine's own rephrase name is not derived
  for (std::size_t i = 2; i < 5; ++i) {
    const auto& p = result.profiles[i];
    EXPECT_EQ(p.hotkey, Profile::hotkeyIdentifier(p.id)) << p.name;
    EXPECT_EQ(p.rephraseHotkey, Profile::rephraseHotkeyIdentifier(p.id)) << p.name;
  }
  EXPECT_EQ(result.profiles[0], mine);
  EXPECT_EQ(result.profiles[1], victim);
  EXPECT_EQ(result.profiles[2].name, "Mine (imported)");
  EXPECT_EQ(result.profiles[3].id, crafted.id);  // free until now, so kept
  EXPECT_NE(result.profiles[4].id, crafted.id);
}

TEST(SettingsMerge, AddsDictionaryEntriesThatAreNotDuplicates) {
  auto existing = std::vector<DictionaryEntry>{makeEntry("Next.js")};
  SettingsBundle bundle{1, "", {}, {makeEntry("next.JS"), makeEntry("k8s"), makeEntry("K8S")}, llm(), {}, {}};
  auto result = SettingsImporter::merge(bundle, {}, existing, std::nullopt);
  ASSERT_EQ(result.dictionary.size(), 3u);
  EXPECT_EQ(result.dictionary[1].pattern, "k8s");
  EXPECT_EQ(result.dictionary[2].pattern, "K8S");
  EXPECT_EQ(result.plan.newDictionaryEntries, 2);
  EXPECT_EQ(result.plan.skippedDictionaryDuplicates, 1);
  // No profiles at all: a fresh identifier, not the nil one.
  EXPECT_FALSE(result.activeProfileID.isNil());
  EXPECT_EQ(result.plan.llmProvider, "anthropic");
}

TEST(SettingsMerge, WithoutAnActiveProfileTheFirstMergedOneIsActive) {
  Profile first = makeProfile("First");
  SettingsBundle bundle{1, "", {makeProfile("Imported")}, {}, llm(), {}, {}};
  EXPECT_EQ(SettingsImporter::merge(bundle, {first}, {}, std::nullopt).activeProfileID, first.id);
  auto onlyImported = SettingsImporter::merge(bundle, {}, {}, std::nullopt);
  EXPECT_EQ(onlyImported.activeProfileID, onlyImported.profiles.front().id);
}

TEST(SettingsRoundTrip, ExportThenImportIntoAnEmptyInstallation) {
  Profile work = makeProfile("Work");
  work.dictionary = {makeEntry("kube")};
  work.locale = "en_GB";
  work.streamingMode = StreamingMode::off;
  work.rephraseHotkey = Profile::rephraseHotkeyIdentifier(work.id);
  auto bundle = SettingsExporter::makeBundle({work}, {}, llm(), {HotkeyMode::toggle}, SettingsBundle::defaultReadme,
                                             std::chrono::system_clock::now());
  auto decoded = SettingsImporter::decode(*SettingsExporter::encode(bundle));
  ASSERT_TRUE(decoded);
  Profile fresh = makeProfile("Default");
  auto result = SettingsImporter::merge(*decoded, {fresh}, {}, fresh.id);
  ASSERT_EQ(result.profiles.size(), 2u);
  EXPECT_EQ(result.profiles[1], work);
  EXPECT_EQ(result.llm, llm());
  EXPECT_EQ(result.hotkeys.mode, HotkeyMode::toggle);
  EXPECT_TRUE(result.plan.renamedProfiles.empty());
}

}  // namespace
}  // namespace quendrix
