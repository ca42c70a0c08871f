#include <filesystem>
#include <fstream>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "QuendrixCore/Profiles/ProfileStore.h"
#include "QuendrixCore/Support/AtomicFile.h"
#include "Fifo.h"
#include "TempDir.h"

namespace quendrix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using StoreError = ProfileStore::StoreError;
using testing::TempDir;

Profile makeProfile(std::string name) {
  Uuid id = Uuid::generate();
  return Profile{id,           std::move(name), Profile::hotkeyIdentifier(id), "tiny", {}, std::nullopt,
                 Profile::rephraseHotkeyIdentifier(id), std::nullopt, StreamingMode::liveReplace,
                 RecordStartBehavior::appendAtCursor};
}

const Uuid kGhost = *Uuid::parse("00000000-0000-0000-0000-000000000001");

DictionaryEntry makeEntry(std::string pattern) { return DictionaryEntry{Uuid::generate(), std::move(pattern), "x"}; }

class ProfileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = makeProfile("Work ");
    freshStore();
  }
  void freshStore() {
    store_ = std::make_unique<ProfileStore>(dir_ / "data/profiles.json");
    defaultID_ = store_->profiles().front().id;
    ASSERT_TRUE(store_->add(work_));
  }

  std::string readFile(const fs::path& path) { return *readWholeFile(path); }

  TempDir dir_;
  std::unique_ptr<ProfileStore> store_;
  Uuid defaultID_;
  Profile work_;
};

TEST_F(ProfileStoreTest, ChecksEveryChange) {
  using Operation = std::function<Expected<void, StoreError>(ProfileStore&, const Profile& work)>;
  struct Case {
    const char* what;
    Operation operation;
    std::optional<StoreError> error;
    Operation prepare = nullptr;
  } cases[] = {
      {"name equal but for case and trailing space", [](auto& s, auto&) { return s.add(makeProfile("work")); },
       StoreError::duplicateName("work")},
      {"second default in other case", [](auto& s, auto&) { return s.add(makeProfile("default")); },
       StoreError::duplicateName("default")},
      {"canonically equivalent name (decomposed against precomposed)",
       [](auto& s, auto&) { return s.add(makeProfile("Cafe\u0301")); }, StoreError::duplicateName("Cafe\u0301"),
       [](auto& s, auto&) { return s.add(makeProfile("Caf\u00e9")); }},
      {"hotkey equal to another's rephrase name",
       [](auto& s, auto& work) {
         auto p = makeProfile("Other");
         p.hotkey = *work.rephraseHotkey;
         return s.add(p);
       },
       StoreError::duplicateHotkey(*work_.rephraseHotkey)},
      {"empty hotkeys never clash",
       [](auto& s, auto&) {
         auto p = makeProfile("Other");
         p.hotkey = "";
         return s.add(p);
       },
       std::nullopt,
       [](auto& s, auto& work) {
         auto w = work;
         w.hotkey = "";
         return s.update(w);
       }},
      {"rename to a taken name", [](auto& s, auto& work) { return s.rename(work.id, " DEFAULT\n"); },
       StoreError::duplicateName("DEFAULT")},
      {"rename to its own name in other case", [](auto& s, auto& work) { return s.rename(work.id, "WORK"); },
       std::nullopt},
      {"update of an unknown profile",
       [](auto& s, auto&) {
         auto p = makeProfile("Ghost");
         p.id = kGhost;
         return s.update(p);
       },
       StoreError::profileNotFound(kGhost)},
      {"remove the Default profile", [this](auto& s, auto&) { return s.remove(defaultID_); },
       StoreError::cannotDeleteDefault()},
      {"set active to an unknown identifier",
       [](auto& s, auto&) { return s.setActive(kGhost); }, StoreError::profileNotFound(kGhost)},
      {"dictionary pattern equal but for case",
       [](auto& s, auto& work) { return s.addDictionaryEntry(work.id, makeEntry("Next.js")); },
       StoreError::duplicateDictionaryPattern("Next.js"),
       [](auto& s, auto& work) { return s.addDictionaryEntry(work.id, makeEntry("next.js")); }},
      {"dictionary pattern with a leading space is another pattern",
       [](auto& s, auto& work) { return s.addDictionaryEntry(work.id, makeEntry(" next.js")); }, std::nullopt,
       [](auto& s, auto& work) { return s.addDictionaryEntry(work.id, makeEntry("next.js")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshStore();
    if (c.prepare) {
      ASSERT_TRUE(c.prepare(*store_, work_));
    }
    auto before = store_->profiles();
    auto result = c.operation(*store_, work_);
    if (c.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.error);
      EXPECT_EQ(store_->profiles(), before);
    } else {
      EXPECT_TRUE(result) << result.error().text;
    }
  }
}

TEST_F(ProfileStoreTest, RenameTrimsAndRemoveKeepsAValidActiveProfile) {
  ASSERT_TRUE(store_->rename(work_.id, "  Home  "));
  EXPECT_EQ(store_->profiles()[1].name, "Home");

  ASSERT_TRUE(store_->setActive(work_.id));
  ASSERT_TRUE(store_->remove(work_.id));
  EXPECT_EQ(store_->activeProfileID(), defaultID_);

  // Once renamed, "Default" is no longer protected; removing the last profile
  // must still leave one, active.
  ASSERT_TRUE(store_->rename(defaultID_, "default"));
  ASSERT_TRUE(store_->remove(defaultID_));
  ASSERT_EQ(store_->profiles().size(), 1u);
  EXPECT_EQ(store_->profiles()[0].name, "Default");
  EXPECT_NE(store_->profiles()[0].id, defaultID_);
  EXPECT_EQ(store_->activeProfileID(), store_->profiles()[0].id);

  store_->replaceAll({}, std::nullopt);
  ASSERT_EQ(store_->profiles().size(), 1u);
  EXPECT_EQ(store_->activeProfile().name, "Default");
}

TEST_F(ProfileStoreTest, MigratesTheLegacyDictionaryOnlyIntoAnEmptyDefault) {
  std::vector<DictionaryEntry> legacy{makeEntry("gpt")};
  EXPECT_FALSE(store_->migrateLegacyDictionary({}));
  ASSERT_TRUE(store_->migrateLegacyDictionary(legacy));
  EXPECT_EQ(store_->profiles()[0].dictionary, legacy);
  EXPECT_FALSE(store_->migrateLegacyDictionary({makeEntry("other")}));
  EXPECT_EQ(store_->profiles()[0].dictionary, legacy);

  ASSERT_TRUE(store_->rename(defaultID_, "Standard"));
  ASSERT_TRUE(store_->setDictionary(defaultID_, {}));
  EXPECT_FALSE(store_->migrateLegacyDictionary(legacy));
}

TEST_F(ProfileStoreTest, LoadsStoredFiles) {
  const std::string a = "AAAAAAAA-0000-4000-8000-000000000001";
  const std::string b = "BBBBBBBB-0000-4000-8000-000000000002";
  auto profile = [](const std::string& id, const std::string& name) {
    return json{{"id", id}, {"name", name}, {"hotkey", "hk-" + name}, {"modelId", "tiny"}};
  };
  struct Case {
    const char* what;
    std::optional<std::string> content;  // none: no file
    bool fails;
    std::vector<std::string> names;  // after the load
    std::string active;              // name of the active profile after the load
  } cases[] = {
      {"no file", std::nullopt, false, {"Default", "Work "}, "Default"},
      {"empty list", json{{"activeProfileID", a}, {"profiles", json::array()}}.dump(), false, {"Default", "Work "},
       "Default"},
      {"no activeProfileID", json{{"profiles", json::array({profile(a, "One")})}}.dump(), true,
       {"Default", "Work "}, "Default"},
      {"active names no profile", json{{"activeProfileID", "CCCCCCCC-0000-4000-8000-000000000003"},
                                       {"profiles", json::array({profile(a, "One"), profile(b, "Two")})}}.dump(),
       false, {"One", "Two"}, "One"},
      {"stored active", json{{"activeProfileID", b}, {"profiles", json::array({profile(a, "One"), profile(b, "Two")})}}.dump(),
       false, {"One", "Two"}, "Two"},
      {"not JSON", std::string("{\"profiles\": [", 14), true, {"Default", "Work "}, "Default"},
      {"text after a NUL byte",
       json{{"activeProfileID", a}, {"profiles", json::array({profile(a, "One")})}}.dump() + std::string(1, '\0') +
           "garbage",
       true, {"Default", "Work "}, "Default"},
      {"nested deeper than the format needs",
       [&] {
         auto p = profile(a, "One");
         json deep = json::array();
         for (int i = 0; i < 100; ++i) deep = json::array({deep});
         p["extra"] = deep;
         return json{{"activeProfileID", a}, {"profiles", json::array({p})}}.dump();
       }(),
       true, {"Default", "Work "}, "Default"},
      {"larger than 4 MiB",
       [&] {
         auto p = profile(a, "One");
         p["extra"] = std::string(4u << 20, 'x');
         return json{{"activeProfileID", a}, {"profiles", json::array({p})}}.dump();
       }(),
       true, {"Default", "Work "}, "Default"},
      {"bad streaming mode",
       json{{"activeProfileID", a}, {"profiles", json::array({[&] { auto p = profile(a, "One"); p["streamingMode"] = "x"; return p; }()})}}.dump(),
       true, {"Default", "Work "}, "Default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    freshStore();
    fs::remove(store_->url());
    if (c.content) dir_.write("data/profiles.json", *c.content);
    auto loaded = store_->load();
    EXPECT_EQ(!loaded, c.fails);
    if (!loaded) {
      EXPECT_EQ(loaded.error().code, StoreError::Code::readFailed);
      EXPECT_LT(loaded.error().text.size(), 200u);
    }
    std::vector<std::string> names;
    for (const auto& p : store_->profiles()) names.push_back(p.name);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(store_->activeProfile().name, c.active);
  }
}

TEST_F(ProfileStoreTest, LoadFillsMissingShortcutNames) {
  const std::string id = "AAAAAAAA-0000-4000-8000-000000000001";
  const std::string id2 = "BBBBBBBB-0000-4000-8000-000000000002";
  json file{{"activeProfileID", id},
            {"profiles",
             json::array({json{{"id", id}, {"name", "One"}, {"hotkey", ""}, {"modelId", "tiny"}},
                          json{{"id", id2}, {"name", "Two"}, {"hotkey", "own"}, {"modelId", "tiny"},
                               {"rephraseHotkey", ""}}})}};
  dir_.write("data/profiles.json", file.dump());
  ASSERT_TRUE(store_->load());
  const auto& one = store_->profiles()[0];
  EXPECT_EQ(one.hotkey, Profile::hotkeyIdentifier(one.id));
  EXPECT_EQ(one.rephraseHotkey, Profile::rephraseHotkeyIdentifier(one.id));
  const auto& two = store_->profiles()[1];
  EXPECT_EQ(two.hotkey, "own");
  EXPECT_EQ(two.rephraseHotkey, std::string());
}

TEST_F(ProfileStoreTest, SavesSortedAndCreatesTheFolder) {
  ASSERT_FALSE(fs::exists(dir_ / "data"));
  ASSERT_TRUE(store_->save());
  auto text = readFile(store_->url());
  auto saved = json::parse(text);
  EXPECT_EQ(saved["activeProfileID"], defaultID_.string());
  EXPECT_LT(text.find("\"activeProfileID\""), text.find("\"profiles\""));
  EXPECT_EQ(saved["profiles"][1]["name"], "Work ");

  ProfileStore reread(store_->url());
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.profiles(), store_->profiles());
  EXPECT_EQ(reread.activeProfileID(), store_->activeProfileID());
}

TEST_F(ProfileStoreTest, FailedSaveLeavesTheStoreAsItWas) {
  ASSERT_TRUE(store_->save());
  auto savedProfiles = store_->profiles();

  // A path below a regular file cannot be created, even by root.
  dir_.write("blocker", "not a folder");
  ProfileStore blocked(dir_ / "blocker/profiles.json");
  auto initial = blocked.profiles();
  ASSERT_TRUE(blocked.add(makeProfile("Extra")));
  auto saved = blocked.save();
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().code, StoreError::Code::writeFailed);
  EXPECT_EQ(blocked.profiles(), initial);

  // The same for a store whose file exists: the file and memory keep the last saved state.
  ASSERT_TRUE(store_->add(makeProfile("Extra")));
  fs::remove_all(dir_ / "data");
  dir_.write("data", "now a file");
  ASSERT_FALSE(store_->save());
  EXPECT_EQ(store_->profiles(), savedProfiles);
}

TEST_F(ProfileStoreTest, UnreadableFileIsMovedAsideNeverOverwritten) {
  const std::string garbage = "{ \"profiles\": [ truncated";
  dir_.write("data/profiles.json", garbage);
  auto loaded = store_->load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, StoreError::Code::readFailed);
  EXPECT_TRUE(store_->hasUnreadableFile());
  // Loading failed, so the file is as the user left it until a save.
  EXPECT_EQ(readFile(store_->url()), garbage);

  ASSERT_TRUE(store_->save());
  ASSERT_TRUE(store_->movedAsideFile());
  EXPECT_EQ(store_->movedAsideFile()->parent_path(), store_->url().parent_path());
  EXPECT_EQ(store_->movedAsideFile()->filename().string().rfind("profiles.json.unreadable-", 0), 0u);
  EXPECT_EQ(readFile(*store_->movedAsideFile()), garbage);
  EXPECT_FALSE(store_->hasUnreadableFile());
  EXPECT_TRUE(store_->lastLoadFailed());
  ProfileStore reread(store_->url());
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.profiles(), store_->profiles());

  // A second save leaves the moved file alone.
  ASSERT_TRUE(store_->save());
  EXPECT_EQ(readFile(*store_->movedAsideFile()), garbage);
}

TEST_F(ProfileStoreTest, NamedPipeIsUnreadableMovedAsideAndNeverBlocks) {
  fs::create_directories(store_->url().parent_path());
  testing::makeFifo(store_->url());
  Expected<void, StoreError> loaded;
  EXPECT_TRUE(testing::returnsWithoutBlocking(store_->url(), [&] { loaded = store_->load(); }));
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().code, StoreError::Code::readFailed);
  EXPECT_TRUE(store_->lastLoadFailed());

  ASSERT_TRUE(store_->save());
  ASSERT_TRUE(store_->movedAsideFile());
  struct stat info {};
  ASSERT_EQ(::lstat(store_->movedAsideFile()->c_str(), &info), 0);
  EXPECT_TRUE(S_ISFIFO(info.st_mode));
  ProfileStore reread(store_->url());
  ASSERT_TRUE(reread.load());
  EXPECT_EQ(reread.profiles(), store_->profiles());
}

TEST_F(ProfileStoreTest, SavesThroughASymbolicLinkToItsTarget) {
  // Kept in another folder, as a settings-synchronising tool would.
  ASSERT_TRUE(store_->save());
  const fs::path target = dir_ / "synced/profiles.json";
  fs::create_directories(target.parent_path());
  fs::rename(store_->url(), target);
  fs::create_symlink("../synced/profiles.json", store_->url());

  ASSERT_TRUE(store_->load());
  ASSERT_TRUE(store_->add(makeProfile("Added")));
  ASSERT_TRUE(store_->save());
  EXPECT_TRUE(fs::is_symlink(store_->url()));
  EXPECT_EQ(fs::read_symlink(store_->url()), "../synced/profiles.json");
  ProfileStore fromTarget(target);
  ASSERT_TRUE(fromTarget.load());
  EXPECT_EQ(fromTarget.profiles(), store_->profiles());
  // Nothing was left behind beside the link.
  for (const auto& entry : fs::directory_iterator(store_->url().parent_path())) {
    EXPECT_EQ(entry.path(), store_->url());
  }
}

}  // namespace
}  // namespace quendrix
