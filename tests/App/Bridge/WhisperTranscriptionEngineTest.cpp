// WhisperTranscriptionEngine over a scripted engine: loading and swapping
// instances, result conversion, trace lines, and the streaming state.

#include "App/Bridge/WhisperTranscriptionEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "ChildProcess.h"
#include "ManualExecutor.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "TempDir.h"
#include "WithoutDataFolder.h"

namespace quendrix {
namespace {

using testing::ManualExecutor;
using testing::TempDir;
using Results = std::vector<WhisperPipelineResult>;

// What the fake engine does; shared by the factory and every instance it made.
struct Script {
  std::mutex mutex;
  std::deque<Expected<int, std::string>> loads;  // instance id to create, or the load error
  std::deque<Expected<Results, std::string>> answers;
  std::vector<WhisperPipelineConfiguration> configurations;
  std::vector<int> transcribedBy;  // instance id of each transcription
  std::vector<std::string> calls;  // "prepare <id>" and "transcribe <id>", in order
  std::vector<std::size_t> sampleCounts;
  int inFlight = 0;
  int maxInFlight = 0;
  // While closed, transcriptions wait inside the engine, until it opens or their stop is requested (then they
  // fail as the engine does when cancelled).
  bool gateOpen = true;
  bool waiting = false;
  int cancelled = 0;
  std::condition_variable_any gate;

  void close() {
    std::lock_guard lock(mutex);
    gateOpen = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex);
      gateOpen = true;
    }
    gate.notify_all();
  }
  bool isWaiting() {
    std::lock_guard lock(mutex);
    return waiting;
  }
  std::size_t transcriptions() {
    std::lock_guard lock(mutex);
    return transcribedBy.size();
  }
};

class FakePipeline final : public WhisperPipeline {
 public:
  FakePipeline(std::shared_ptr<Script> script, int id) : script_(std::move(script)), id_(id) {}

  Expected<Results, std::string> transcribe(std::span<const float> samples, const WhisperDecodingOptions&,
                                            std::stop_token stop) override {
    std::unique_lock lock(script_->mutex);
    script_->transcribedBy.push_back(id_);
    script_->calls.push_back("transcribe " + std::to_string(id_));
    script_->sampleCounts.push_back(samples.size());
    script_->maxInFlight = std::max(script_->maxInFlight, ++script_->inFlight);
    script_->waiting = true;
    script_->gate.wait(lock, stop, [&] { return script_->gateOpen; });
    script_->waiting = false;
    --script_->inFlight;
    if (!script_->gateOpen) {
      ++script_->cancelled;
      return unexpected(std::string("transcription cancelled"));
    }
    if (script_->answers.empty()) return Results{};
    auto answer = std::move(script_->answers.front());
    script_->answers.pop_front();
    return answer;
  }

  void prepare() override {
    std::lock_guard lock(script_->mutex);
    script_->calls.push_back("prepare " + std::to_string(id_));
  }

 private:
  std::shared_ptr<Script> script_;
  int id_;
};

class FakeFactory final : public WhisperPipelineFactory {
 public:
  explicit FakeFactory(std::shared_ptr<Script> script) : script_(std::move(script)) {}

  Expected<std::unique_ptr<WhisperPipeline>, std::string> create(const WhisperPipelineConfiguration& config,
                                                                  std::stop_token) override {
    std::lock_guard lock(script_->mutex);
    script_->configurations.push_back(config);
    Expected<int, std::string> next = script_->loads.empty() ? Expected<int, std::string>(1) : script_->loads.front();
    if (!script_->loads.empty()) script_->loads.pop_front();
    if (!next) return unexpected(next.error());
    return std::unique_ptr<WhisperPipeline>(std::make_unique<FakePipeline>(script_, *next));
  }

 private:
  std::shared_ptr<Script> script_;
};

WhisperPipelineResult result(std::string text, std::optional<std::string> language,
                             std::vector<WhisperPipelineSegment> segments = {}) {
  return {std::move(text), std::move(language), std::move(segments)};
}

template <class T>
struct Captured {
  std::optional<Expected<T, TranscriptionError>> value;
  TranscriptionEngine::Completion<T> completion() {
    return [this](Expected<T, TranscriptionError> r) { value = std::move(r); };
  }
};

class WhisperTranscriptionEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    resetDiagnosticLogPathForTesting();
    QuendrixDebugLog::setEnabled(true);
    engine_ = std::make_unique<WhisperTranscriptionEngine>(main_, std::make_unique<FakeFactory>(script_));
  }
  void TearDown() override {
    script_->open();
    engine_.reset();
    QuendrixDebugLog::setEnabled(false);
  }

  template <class T>
  Expected<T, TranscriptionError> await(Captured<T>& c) {
    EXPECT_TRUE(main_.runUntil([&] { return c.value.has_value(); })) << "no completion";
    return c.value ? std::move(*c.value) : Expected<T, TranscriptionError>(unexpected(TranscriptionError::cancelled()));
  }

  Expected<void, TranscriptionError> load(WhisperModel model) {
    Captured<void> c;
    engine_->loadModel(model, c.completion());
    return await(c);
  }
  Expected<TranscriptionResult, TranscriptionError> transcribe(std::size_t n) {
    Captured<TranscriptionResult> c;
    engine_->transcribe(std::vector<float>(n, 0.0f), c.completion());
    return await(c);
  }
  Expected<void, TranscriptionError> startStreaming(TranscriptionEngine::PartialCallback cb) {
    Captured<void> c;
    engine_->startStreaming(std::move(cb), c.completion());
    return await(c);
  }
  Expected<void, TranscriptionError> stream(std::size_t n) {
    Captured<void> c;
    engine_->streamSamples(std::vector<float>(n, 0.0f), c.completion());
    return await(c);
  }
  Expected<std::optional<TranscriptionResult>, TranscriptionError> stopStreaming() {
    Captured<std::optional<TranscriptionResult>> c;
    engine_->stopStreaming(c.completion());
    return await(c);
  }

  // The trace lines written so far, without their time stamps.
  std::vector<std::string> traces() const {
    std::vector<std::string> out;
    std::ifstream in(data_.path() / "Quendrix" / "quendrix-debug.log");
    for (std::string line; std::getline(in, line);) {
      const auto at = line.find(" WhisperTranscriptionEngine.");
      if (at != std::string::npos) out.push_back(line.substr(at + 1));
    }
    return out;
  }

  TempDir data_;
  ManualExecutor main_;
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
  std::unique_ptr<WhisperTranscriptionEngine> engine_;
};

TEST_F(WhisperTranscriptionEngineTest, PreparingForADictationReachesTheLoadedInstanceBeforeItsTranscription) {
  engine_->prepareForDictation();  // nothing loaded: nothing to prepare
  // Both run on the transcription queue in order: once this answers, the
  // prepare above has run, before any model was there.
  ASSERT_FALSE(transcribe(16000).has_value());
  ASSERT_TRUE(load(WhisperModel::base).has_value());
  engine_->prepareForDictation();
  ASSERT_TRUE(transcribe(16000).has_value());
  std::lock_guard lock(script_->mutex);
  EXPECT_EQ(script_->calls, (std::vector<std::string>{"prepare 1", "transcribe 1"}));
}

TEST_F(WhisperTranscriptionEngineTest, WithoutALoadedModelOnlyStopStreamingSucceeds) {
  EXPECT_FALSE(engine_->loadedModel().has_value());
  EXPECT_TRUE(engine_->supportsStreaming());

  auto t = transcribe(16000);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), TranscriptionError::modelNotLoaded());
  auto start = startStreaming([](const TranscriptionResult&) {});
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error(), TranscriptionError::modelNotLoaded());
  auto pass = stream(16000);
  ASSERT_FALSE(pass.has_value());
  EXPECT_EQ(pass.error(), TranscriptionError::modelNotLoaded());
  EXPECT_TRUE(traces().empty());

  auto stop = stopStreaming();
  ASSERT_TRUE(stop.has_value());
  EXPECT_FALSE(stop->has_value());
  EXPECT_EQ(traces(), std::vector<std::string>{"WhisperTranscriptionEngine.stopStreaming OK"});
  EXPECT_EQ(script_->transcriptions(), 0u);
}

TEST_F(WhisperTranscriptionEngineTest, LoadingBuildsANewInstanceAndAFailedLoadKeepsThePreviousOne) {
  script_->loads = {1, 2, unexpected(std::string("network unreachable"))};

  ASSERT_TRUE(load(WhisperModel::tinyEn).has_value());
  EXPECT_EQ(engine_->loadedModel(), WhisperModel::tinyEn);
  ASSERT_EQ(script_->configurations.size(), 1u);
  const auto& config = script_->configurations[0];
  EXPECT_EQ(config.modelName, "openai_whisper-tiny.en");
  EXPECT_EQ(config.downloadFolder, *TranscriptionPaths::modelsDirectory());
  EXPECT_TRUE(std::filesystem::is_directory(*TranscriptionPaths::modelsDirectory()));

  // The same model again still makes a fresh instance.
  ASSERT_TRUE(load(WhisperModel::tinyEn).has_value());
  ASSERT_TRUE(transcribe(16000).has_value());

  auto failed = load(WhisperModel::base);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), TranscriptionError::modelDownloadFailed("network unreachable"));
  EXPECT_EQ(engine_->loadedModel(), WhisperModel::tinyEn);
  ASSERT_TRUE(transcribe(16000).has_value());

  EXPECT_EQ(script_->configurations.size(), 3u);
  EXPECT_EQ(script_->transcribedBy, (std::vector<int>{2, 2}));
}

TEST_F(WhisperTranscriptionEngineTest, WithoutAnyDataFolderALoadFailsAndCreatesNothing) {
  TempDir working;
  auto problem = testing::runWithoutDataFolder(working.path(), [script = script_]() -> std::string {
    ManualExecutor main;
    WhisperTranscriptionEngine engine(main, std::make_unique<FakeFactory>(script));
    Captured<void> loaded;
    engine.loadModel(WhisperModel::tiny, loaded.completion());
    if (!main.runUntil([&] { return loaded.value.has_value(); })) return "no completion";
    if (*loaded.value) return "loaded";
    if (loaded.value->error() !=
        TranscriptionError::modelDownloadFailed(std::string(TranscriptionPaths::kNoModelsDirectory))) {
      return "unexpected error " + loaded.value->error().debugDescription();
    }
    if (!script->configurations.empty()) return "the engine was asked to load";
    return {};
  });
  if (!problem) GTEST_SKIP() << "needs root to run as a user without a home";
  EXPECT_EQ(*problem, "");
  EXPECT_TRUE(std::filesystem::is_empty(working.path()));
}

TEST_F(WhisperTranscriptionEngineTest, ConvertsEngineResults) {
  struct Case {
    const char* name;
    Results answer;
    std::size_t samples;
    TranscriptionResult expected;
  };
  const Case cases[] = {
      {"joining space and inner leading space stay",
       {result(" Hello", "en", {{" Hello", 0.0f, 1.0f}}), result(" world.", "de", {{" world.", 1.0f, 2.5f}})},
       48000,
       {"Hello  world.", {{" Hello", 0.0, 1.0}, {" world.", 1.0, 2.5}}, "en", 3.0}},
      {"no results", {}, 24000, {"", {}, std::nullopt, 1.5}},
      {"language of the first result only",
       {result("\n a\nb \t", std::nullopt), result("c", "fr")},
       8000,
       {"a\nb \t c", {}, std::nullopt, 0.5}},
      {"segment times widened",
       {result("x", "en", {{"x", 0.1f, 0.7f}, {"y", 0.7f, 29.98f}})},
       1,
       {"x", {{"x", double(0.1f), double(0.7f)}, {"y", double(0.7f), double(29.98f)}}, "en", 1.0 / 16000}},
  };
  ASSERT_TRUE(load(WhisperModel::base).has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    script_->answers.push_back(c.answer);
    auto got = transcribe(c.samples);
    ASSERT_TRUE(got.has_value()) << got.error().debugDescription();
    EXPECT_EQ(*got, c.expected);
  }
}

TEST_F(WhisperTranscriptionEngineTest, TranscribeWritesItsTraceLines) {
  ASSERT_TRUE(load(WhisperModel::base).has_value());
  script_->answers.push_back(Results{
      result(" Hi there.\n", "en",
             {{" Hi", 0.0f, 0.5f}, {" there.", 0.5f, 1.25f}, {" a", 1.25f, 1.3f}, {" b", 1.3f, 1.5f}}),
  });
  script_->answers.push_back(Results{});
  script_->answers.push_back(unexpected(std::string("decoder ran out of memory")));

  ASSERT_TRUE(transcribe(24000).has_value());
  ASSERT_TRUE(transcribe(8000).has_value());
  auto failed = transcribe(4000);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), TranscriptionError::decodingFailed("decoder ran out of memory"));

  const std::vector<std::string> expected{
      "WhisperTranscriptionEngine.transcribe START inputSamples=24000 (1.50s)",
      "WhisperTranscriptionEngine.transcribe DONE duration=1.50s language=en resultsCount=1 segmentsCount=4 "
      "rawText=\" Hi there.\\n\"(11c/11u16) trimmedText=\"Hi there.\"(9c/9u16) "
      "seg[0]=(0.00-0.50s, text=\" Hi\"(3c/3u16)) seg[1]=(0.50-1.25s, text=\" there.\"(7c/7u16)) "
      "seg[2]=(1.25-1.30s, text=\" a\"(2c/2u16))",
      "WhisperTranscriptionEngine.transcribe START inputSamples=8000 (0.50s)",
      "WhisperTranscriptionEngine.transcribe DONE duration=0.50s language=<nil> resultsCount=0 segmentsCount=0 "
      "rawText=\"\"(0c/0u16) trimmedText=\"\"(0c/0u16) ",
      "WhisperTranscriptionEngine.transcribe START inputSamples=4000 (0.25s)",
      "WhisperTranscriptionEngine.transcribe FAILED inputSamples=4000 error=decoder ran out of memory",
  };
  EXPECT_EQ(traces(), expected);
}

TEST_F(WhisperTranscriptionEngineTest, StreamingPassesFollowTheStreamingState) {
  ASSERT_TRUE(load(WhisperModel::tiny).has_value());
  std::mutex m;
  std::vector<std::string> partials;
  auto collect = [&](const std::string& tag) {
    return [&, tag](const TranscriptionResult& r) {
      std::lock_guard lock(m);
      partials.push_back(tag + ":" + r.text);
    };
  };

  // Before any start: nothing happens.
  ASSERT_TRUE(stream(16000).has_value());
  EXPECT_EQ(script_->transcriptions(), 0u);
  EXPECT_TRUE(traces().empty());

  ASSERT_TRUE(startStreaming(collect("first")).has_value());
  ASSERT_TRUE(startStreaming(collect("second")).has_value());  // replaces the first callback
  ASSERT_TRUE(stream(7999).has_value());
  EXPECT_EQ(script_->transcriptions(), 0u);

  script_->answers.push_back(Results{result(" one ", "en")});
  ASSERT_TRUE(stream(8000).has_value());
  script_->answers.push_back(unexpected(std::string("bad samples")));
  ASSERT_TRUE(stream(9000).has_value());  // a failed pass is swallowed

  ASSERT_TRUE(stopStreaming().has_value());
  ASSERT_TRUE(stream(16000).has_value());  // after stop: nothing

  EXPECT_EQ(script_->sampleCounts, (std::vector<std::size_t>{8000, 9000}));
  EXPECT_EQ(partials, std::vector<std::string>{"second:one"});
  const std::vector<std::string> expected{
      "WhisperTranscriptionEngine.startStreaming OK loadedModel=tiny",
      "WhisperTranscriptionEngine.startStreaming OK loadedModel=tiny",
      "WhisperTranscriptionEngine.streamSamples SKIP inputSamples=7999 (<8000 samples / 0.5s)",
      "WhisperTranscriptionEngine.streamSamples PARTIAL inputSamples=8000 (0.50s) trimmedText=\"one\"(3c/3u16)",
      "WhisperTranscriptionEngine.streamSamples FAILED inputSamples=9000 error=bad samples",
      "WhisperTranscriptionEngine.stopStreaming OK",
  };
  EXPECT_EQ(traces(), expected);
}

TEST_F(WhisperTranscriptionEngineTest, StopDuringAPassWithholdsItsResultAndPassesNeverOverlapTranscriptions) {
  ASSERT_TRUE(load(WhisperModel::base).has_value());
  std::atomic<int> calls{0};
  ASSERT_TRUE(startStreaming([&](const TranscriptionResult&) { ++calls; }).has_value());

  script_->answers.push_back(Results{result("late", "en")});
  script_->close();
  Captured<void> pass;
  engine_->streamSamples(std::vector<float>(16000, 0.0f), pass.completion());
  Captured<TranscriptionResult> final;
  engine_->transcribe(std::vector<float>(32000, 0.0f), final.completion());
  ASSERT_TRUE(testing::waitFor([&] { return script_->isWaiting(); }));

  // Stop takes effect while the pass is still inside the engine.
  auto stop = stopStreaming();
  ASSERT_TRUE(stop.has_value());
  script_->open();
  ASSERT_TRUE(await(pass).has_value());
  ASSERT_TRUE(await(final).has_value());

  EXPECT_EQ(calls.load(), 0);
  EXPECT_EQ(script_->sampleCounts, (std::vector<std::size_t>{16000, 32000}));
  EXPECT_EQ(script_->maxInFlight, 1);
}

// A pass queued during one recording and run after a stop and a new start
// belongs to the old recording: its partial reaches neither dictation.
TEST_F(WhisperTranscriptionEngineTest, APassQueuedBeforeAStopNeverReachesTheNextRecording) {
  ASSERT_TRUE(load(WhisperModel::base).has_value());
  std::mutex m;
  std::vector<std::string> partials;
  auto collect = [&](const std::string& tag) {
    return [&, tag](const TranscriptionResult& r) {
      std::lock_guard lock(m);
      // Each pass is told apart by its length.
      partials.push_back(tag + ":" + std::to_string(std::lround(r.durationSeconds * 16000)));
    };
  };
  ASSERT_TRUE(startStreaming(collect("old")).has_value());
  script_->close();
  Captured<void> running, queued;
  engine_->streamSamples(std::vector<float>(16000, 0.0f), running.completion());
  ASSERT_TRUE(testing::waitFor([&] { return script_->isWaiting(); }));
  engine_->streamSamples(std::vector<float>(17000, 0.0f), queued.completion());

  ASSERT_TRUE(stopStreaming().has_value());
  ASSERT_TRUE(startStreaming(collect("new")).has_value());
  script_->open();
  ASSERT_TRUE(await(running).has_value());
  ASSERT_TRUE(await(queued).has_value());
  ASSERT_TRUE(stream(18000).has_value());

  std::lock_guard lock(m);
  EXPECT_EQ(partials, std::vector<std::string>{"new:18000"});
}


// At key-up the streaming pass under way is abandoned (its partial would be dropped anyway), so that the final
// transcription does not wait for it: the pass ends while the engine would still be working on it.
TEST_F(WhisperTranscriptionEngineTest, StopAbandonsThePassUnderWaySoTheFinalTranscriptionNeedNotWait) {
  ASSERT_TRUE(load(WhisperModel::base).has_value());
  std::atomic<int> calls{0};
  ASSERT_TRUE(startStreaming([&](const TranscriptionResult&) { ++calls; }).has_value());
  script_->close();
  Captured<void> pass;
  engine_->streamSamples(std::vector<float>(16000, 0.0f), pass.completion());
  ASSERT_TRUE(testing::waitFor([&] { return script_->isWaiting(); }));

  ASSERT_TRUE(stopStreaming().has_value());
  // The engine is still held (the gate stays closed): only the stop can end the pass.
  ASSERT_TRUE(main_.runUntil([&] { return pass.value.has_value(); }, std::chrono::minutes(2)))
      << "the pass ran on after the stop";
  EXPECT_TRUE(pass.value->has_value()) << "an abandoned pass is not an error of streamSamples";
  {
    std::lock_guard lock(script_->mutex);
    EXPECT_EQ(script_->cancelled, 1);
  }
  script_->open();
  script_->answers.push_back(Results{result("final", "en")});
  auto final = transcribe(32000);
  ASSERT_TRUE(final.has_value());
  EXPECT_EQ(final->text, "final");
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace quendrix
