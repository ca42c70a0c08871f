#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "ManualExecutor.h"
#include "QuendrixCore/Transcription/TranscriptionEngine.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "QuendrixCore/Transcription/WhisperModel.h"
#include "TempDir.h"
#include "WithoutDataFolder.h"

namespace quendrix {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using enum WhisperModel;

TEST(WhisperModel, EveryModelsIdentityAndFacts) {
  struct Row {
    WhisperModel model;
    const char* raw;
    const char* display;
    const char* variant;
    std::int64_t bytes;
    int sizeMB;
    bool englishOnly;
  } rows[] = {
      // Sizes: the file the download fetches, in bytes and in rounded MB.
      {tiny, "tiny", "Tiny", "openai_whisper-tiny", 77'691'713, 78, false},
      {tinyEn, "tiny.en", "Tiny \u00B7 English", "openai_whisper-tiny.en", 77'704'715, 78, true},
      {base, "base", "Base", "openai_whisper-base", 147'951'465, 148, false},
      {baseEn, "base.en", "Base \u00B7 English", "openai_whisper-base.en", 147'964'211, 148, true},
      {small, "small", "Small", "openai_whisper-small", 487'601'967, 488, false},
      {medium, "medium", "Medium", "openai_whisper-medium", 1'533'763'059, 1534, false},
      {largeV3Pruned626MB, "large-v3-pruned-626mb", "Large v3", "openai_whisper-large-v3-v20240930_626MB",
       574'041'195, 574, false},
      {largeV3Turbo, "large-v3-turbo", "Large v3 Turbo \u00B7 alternative", "openai_whisper-large-v3-turbo",
       874'188'075, 874, false},
  };
  ASSERT_EQ(allWhisperModels().size(), std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& r = rows[i];
    SCOPED_TRACE(r.raw);
    EXPECT_EQ(allWhisperModels()[i], r.model);
    EXPECT_EQ(rawValue(r.model), r.raw);
    EXPECT_EQ(whisperModelFromRawValue(r.raw), r.model);
    EXPECT_EQ(displayName(r.model), r.display);
    EXPECT_EQ(engineVariant(r.model), r.variant);
    EXPECT_EQ(downloadSizeBytes(r.model), r.bytes);
    EXPECT_EQ(approximateDownloadSizeMB(r.model), r.sizeMB);
    EXPECT_EQ(isEnglishOnly(r.model), r.englishOnly);
  }
}

TEST(WhisperModel, OnlyTheExactIdentifiersName) {
  using namespace std::string_view_literals;
  for (std::string_view raw : {"Base.en"sv, "BASE"sv, "base.en "sv, ""sv, "large-v3"sv, "openai_whisper-tiny"sv,
                               "tiny\0x"sv}) {
    EXPECT_EQ(whisperModelFromRawValue(raw), std::nullopt) << '"' << raw << '"';
  }
}

TEST(ModelCatalog, OffersModelsByLanguage) {
  const std::vector<WhisperModel> english{tinyEn, baseEn, tiny, base, largeV3Pruned626MB, largeV3Turbo, small, medium};
  const std::vector<WhisperModel> other{tiny, base, largeV3Pruned626MB, largeV3Turbo, small, medium};
  struct Case {
    const char* language;
    const std::vector<WhisperModel>& offered;
  } cases[] = {{"en", english}, {"EN", english}, {"de", other}, {"", other}, {"fr", other}};
  for (const auto& c : cases) {
    EXPECT_EQ(ModelCatalog::defaultCatalog().availableModels(c.language), c.offered) << '"' << c.language << '"';
    EXPECT_EQ(ModelCatalog::recommendedDefault(c.language), largeV3Pruned626MB) << c.language;
  }
}

TEST(ModelCatalog, EnglishFirstIsAStableOrderOfAnyCatalogue) {
  const ModelCatalog catalog{{medium, baseEn, tiny, tinyEn}};
  EXPECT_EQ(catalog.availableModels("en"), (std::vector<WhisperModel>{baseEn, tinyEn, medium, tiny}));
  EXPECT_EQ(catalog.availableModels("de"), (std::vector<WhisperModel>{medium, tiny}));
}

// Models folder checks against real folders under a private data folder.
class ModelFolders : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XDG_DATA_HOME", dir.path().c_str(), 1); }
  void TearDown() override { ::unsetenv("XDG_DATA_HOME"); }

  void writeFile(const fs::path& path, std::size_t bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << std::string(bytes, 'x');
  }

  TempDir dir;
};

TEST_F(ModelFolders, LiveInTheDataFolder) {
  EXPECT_EQ(TranscriptionPaths::modelsDirectory(), dir / "Quendrix" / "Models");
  EXPECT_EQ(TranscriptionPaths::directory(baseEn), dir / "Quendrix" / "Models" / "openai_whisper-base.en");
}

TEST(ModelFoldersWithoutDataFolder, AreNoneNeverARelativePath) {
  TempDir working;
  auto problem = testing::runWithoutDataFolder(working.path(), []() -> std::string {
    if (auto models = TranscriptionPaths::modelsDirectory()) return "models folder " + models->string();
    if (auto folder = TranscriptionPaths::directory(tiny)) return "model folder " + folder->string();
    if (TranscriptionPaths::isModelDownloaded(tiny)) return "tiny counts as downloaded";
    if (TranscriptionPaths::modelOnDiskBytes(tiny) != 0) return "tiny has bytes on disk";
    return {};
  });
  if (!problem) GTEST_SKIP() << "needs root to run as a user without a home";
  EXPECT_EQ(*problem, "");
}

TEST_F(ModelFolders, MissingFoldersAreNotDownloadedAndNotCreated) {
  for (WhisperModel m : allWhisperModels()) {
    EXPECT_FALSE(TranscriptionPaths::isModelDownloaded(m)) << rawValue(m);
    EXPECT_EQ(TranscriptionPaths::modelOnDiskBytes(m), 0) << rawValue(m);
  }
  EXPECT_FALSE(fs::exists(dir / "Quendrix"));
}

TEST_F(ModelFolders, DownloadedMeansAnyRegularFileAndBytesSkipHiddenOnes) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::size_t>> files;  // relative path, size
    std::vector<const char*> folders;
    bool downloaded;
    std::int64_t bytes;
  } cases[] = {
      {"empty folder", {}, {""}, false, 0},
      {"only subfolders", {}, {"a/b", "c"}, false, 0},
      {"only a hidden file", {{".partial", 10}}, {}, true, 0},
      {"files in subfolders", {{"weights.bin", 100}, {"tokenizer/vocab.json", 20}, {"a/b/c.txt", 3}}, {}, true, 123},
      {"hidden folder skipped for bytes only", {{".cache/blob", 50}, {"model.bin", 7}}, {}, true, 7},
      {"file in a hidden folder only", {{".cache/blob", 50}}, {}, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = *TranscriptionPaths::directory(small);
    fs::remove_all(folder);
    fs::create_directories(folder);
    for (const char* f : c.folders) fs::create_directories(folder / f);
    for (const auto& [path, size] : c.files) writeFile(folder / path, size);
    EXPECT_EQ(TranscriptionPaths::isModelDownloaded(small), c.downloaded);
    EXPECT_EQ(TranscriptionPaths::modelOnDiskBytes(small), c.bytes);
    EXPECT_FALSE(TranscriptionPaths::isModelDownloaded(medium));  // another model's folder is another matter
  }
}

TEST_F(ModelFolders, AFileWhereTheFolderShouldBeIsNotAModel) {
  writeFile(*TranscriptionPaths::directory(tiny), 10);
  EXPECT_FALSE(TranscriptionPaths::isModelDownloaded(tiny));
  EXPECT_EQ(TranscriptionPaths::modelOnDiskBytes(tiny), 0);
}

// An engine that implements only what has no default.
class NonStreamingEngine final : public TranscriptionEngine {
 public:
  using TranscriptionEngine::TranscriptionEngine;
  std::optional<WhisperModel> loadedModel() const override { return std::nullopt; }
  void loadModel(WhisperModel, Completion<void> done) override { complete<void>(std::move(done), {}); }
  void transcribe(std::vector<float>, Completion<TranscriptionResult> done) override {
    complete<TranscriptionResult>(std::move(done), unexpected(TranscriptionError::modelNotLoaded()));
  }
};

TEST(TranscriptionEngine, DefaultsOfAnEngineThatDoesNotStream) {
  testing::ManualExecutor main;
  NonStreamingEngine engine(main);
  EXPECT_FALSE(engine.supportsStreaming());

  std::optional<Expected<void, TranscriptionError>> started, fed;
  std::optional<Expected<std::optional<TranscriptionResult>, TranscriptionError>> stopped;
  engine.startStreaming([](const TranscriptionResult&) { FAIL() << "no partials without streaming"; },
                        [&](auto r) { started = std::move(r); });
  engine.streamSamples({0.1f}, [&](auto r) { fed = std::move(r); });
  engine.stopStreaming([&](auto r) { stopped = std::move(r); });
  EXPECT_FALSE(started || fed || stopped);  // never inside the call
  main.runUntilIdle();

  ASSERT_TRUE(started && fed && stopped);
  EXPECT_EQ(started->error(), TranscriptionError::streamingUnsupported());
  EXPECT_EQ(fed->error(), TranscriptionError::streamingUnsupported());
  ASSERT_TRUE(*stopped);
  EXPECT_EQ(**stopped, std::nullopt);
}

TEST(TranscriptionError, DescribesItselfWithItsPayload) {
  EXPECT_EQ(TranscriptionError::decodingFailed("bad magic").debugDescription(), "decodingFailed(bad magic)");
  EXPECT_EQ(TranscriptionError::modelDownloadFailed("404").debugDescription(), "modelDownloadFailed(404)");
  EXPECT_EQ(TranscriptionError::modelNotLoaded().debugDescription(), "modelNotLoaded");
  EXPECT_NE(TranscriptionError::decodingFailed("a"), TranscriptionError::decodingFailed("b"));
}

}  // namespace
}  // namespace quendrix
