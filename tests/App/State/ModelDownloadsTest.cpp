// The one model download at a time, over a scripted engine: what the state
// shows while it runs and after it ends, and how the user's Cancel and a
// download of another model stop it.

#include "App/State/ModelDownloads.h"

#include <gtest/gtest.h>

#include "App/State/AppViewModel.h"
#include "AppTestDoubles.h"
#include "ManualExecutor.h"
#include "State/ScriptedTranscriptionEngine.h"

namespace quendrix {
namespace {

using testing::AppStateFixture;
using testing::ManualExecutor;
using testing::ScriptedTranscriptionEngine;

class ModelDownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture.make();
    engine.missing = {WhisperModel::base, WhisperModel::small};
    downloads.emplace(main, vm(), engine);
  }
  AppViewModel& vm() { return *fixture.viewModel; }

  // Starts a download and keeps what its waiter hears.
  std::shared_ptr<std::optional<Expected<void, TranscriptionError>>> start(WhisperModel model) {
    auto heard = std::make_shared<std::optional<Expected<void, TranscriptionError>>>();
    downloads->download(model, [heard](Expected<void, TranscriptionError> r) { *heard = std::move(r); });
    return heard;
  }

  ManualExecutor main;
  AppStateFixture fixture{main};
  ScriptedTranscriptionEngine engine{main};
  std::optional<ModelDownloads> downloads;
};

TEST_F(ModelDownloadsTest, ShowsProgressThenClearsItAndTellsEveryWaiter) {
  auto first = start(WhisperModel::base);
  auto joined = start(WhisperModel::base);  // the press of a dictation joins the popover's download
  EXPECT_EQ(engine.calls, std::vector<std::string>{"download base"});
  EXPECT_EQ(vm().modelDownload(), (ModelDownloadProgressState{WhisperModel::base, 0, 0}));

  engine.reportDownload(0, 18, 100);
  main.runUntilIdle();
  EXPECT_EQ(vm().modelDownload(), (ModelDownloadProgressState{WhisperModel::base, 18, 100}));

  engine.finishDownload(0);
  main.runUntilIdle();
  EXPECT_FALSE(vm().modelDownload());
  EXPECT_FALSE(vm().modelDownloadFailure());
  for (const auto& heard : {first, joined}) {
    ASSERT_TRUE(heard->has_value());
    EXPECT_TRUE(heard->value().has_value());
  }
  EXPECT_FALSE(downloads->downloading());
}

// The user's Cancel (through the state, as the popover calls it) and a
// download of another model both stop the one under way at once: its waiters
// hear `cancelled`, and nothing it reports later reaches the state.
TEST_F(ModelDownloadsTest, CancelAndAnotherModelStopTheDownloadUnderWay) {
  const struct {
    const char* name;
    std::function<void()> stop;
    std::optional<WhisperModel> downloadingAfter;
  } cases[] = {
      {"Cancel", [this] { vm().cancelModelDownload(); }, std::nullopt},
      {"another model", [this] { downloads->download(WhisperModel::small); }, WhisperModel::small},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine.downloads.clear();
    auto heard = start(WhisperModel::base);
    engine.reportDownload(0, 18, 100);
    main.runUntilIdle();

    c.stop();
    EXPECT_TRUE(engine.downloads[0].stop.stop_requested());
    engine.reportDownload(0, 40, 100);
    engine.finishDownload(0);
    main.runUntilIdle();

    ASSERT_TRUE(heard->has_value());
    EXPECT_EQ(heard->value(), unexpected(TranscriptionError::cancelled()));
    EXPECT_EQ(downloads->downloading(), c.downloadingAfter);
    if (c.downloadingAfter) {
      EXPECT_EQ(vm().modelDownload(), (ModelDownloadProgressState{*c.downloadingAfter, 0, 0}));
      downloads->cancel();
    } else {
      EXPECT_FALSE(vm().modelDownload());
    }
    EXPECT_FALSE(vm().modelDownloadFailure());
    EXPECT_TRUE(engine.missing.contains(WhisperModel::base));
  }
}

TEST_F(ModelDownloadsTest, AFailureIsShownUntilTheNextDownloadStarts) {
  const std::string sentence = "Base could not be downloaded: the file arrived damaged. Try again.";
  auto heard = start(WhisperModel::base);
  engine.finishDownload(0, unexpected(TranscriptionError::modelDownloadFailed(sentence)));
  main.runUntilIdle();
  EXPECT_FALSE(vm().modelDownload());
  EXPECT_EQ(vm().modelDownloadFailure(), (ModelDownloadFailure{WhisperModel::base, sentence}));
  ASSERT_TRUE(heard->has_value());
  EXPECT_FALSE(heard->value().has_value());

  start(WhisperModel::base);  // "Try again": the row chosen once more
  EXPECT_FALSE(vm().modelDownloadFailure());
  EXPECT_EQ(engine.downloads.size(), 2u);
}

}  // namespace
}  // namespace quendrix
