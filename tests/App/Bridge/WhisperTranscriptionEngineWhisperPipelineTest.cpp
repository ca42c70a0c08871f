// The adapter bound to our own engine, end to end: a generated model file is
// downloaded from a loopback HTTP server (started here, stopped by PID),
// verified, loaded and prewarmed; speech made with espeak-ng is transcribed
// in one piece and in streaming passes; a model built to say one sentence
// gives its exact text across the engine's windows. Downloads run apart from
// transcription, are stopped mid-way, and fail in one sentence.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "App/Bridge/WhisperTranscriptionEngine.h"
#include "App/Diagnostics/QuendrixDebugLog.h"
#include "ChildProcess.h"
#include "DownloadFixtureFiles.h"
#include "ManualExecutor.h"
#include "QuendrixCore/Support/DiagnosticLogFile.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "TempDir.h"

namespace fs = std::filesystem;

namespace quendrix {
namespace {

using testing::ChildProcess;
using testing::ManualExecutor;
using testing::ProcessOptions;
using testing::TempDir;
using testing::readFile;
using testing::sha256Hex;

template <class T>
Expected<T, TranscriptionError> await(ManualExecutor& main, auto start) {
  std::optional<Expected<T, TranscriptionError>> value;
  start([&](Expected<T, TranscriptionError> r) { value = std::move(r); });
  EXPECT_TRUE(main.runUntil([&] { return value.has_value(); }, testing::kMustHappenWithin)) << "no completion";
  return value ? std::move(*value) : Expected<T, TranscriptionError>(unexpected(TranscriptionError::cancelled()));
}

class WhisperTranscriptionEngineWhisperPipelineTest : public ::testing::Test {
 protected:
  // The model file and the speech are made once for the suite.
  static void SetUpTestSuite() {
    const char* source = std::getenv("QUENDRIX_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    const fs::path root(source);
    suite_ = new Suite;
    suite_->modelFile = suite_->served.path() / "ggml-base.en.bin";
    ASSERT_EQ(testing::runCommand({"/usr/bin/python3", (root / "tests/WhisperEngine/reference/make_model.py").string(),
                                   "--out", suite_->modelFile.string(), "--vocab", "en", "--wtype", "q8_0", "--seed",
                                   "5"},
                                  nullptr, {}, testing::kMustHappenWithin),
              0);
    // Says "Hello world." (closed at 1 s) and then " This is a dictation test." whatever the audio.
    suite_->sentenceModelFile = suite_->served.path() / "ggml-tiny.en.bin";
    ASSERT_EQ(testing::runCommand({"/usr/bin/python3", (root / "tests/WhisperEngine/reference/make_model.py").string(),
                                   "--out", suite_->sentenceModelFile.string(), "--vocab", "en", "--say",
                                   "<|0.00|> Hello world.<|1.00|><|1.00|> This is a dictation test."},
                                  nullptr, {}, testing::kMustHappenWithin),
              0);
    const fs::path wav = suite_->served.path() / "speech.wav";
    const fs::path raw = suite_->served.path() / "speech.f32";
    ASSERT_EQ(testing::runCommand({"espeak-ng", "-w", wav.string(), "Please type this sentence into the editor."}), 0);
    ASSERT_EQ(testing::runCommand({"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "floating-point", "-b", "32",
                                   "-t", "raw", raw.string()}),
              0);
    const std::string bytes = readFile(raw);
    suite_->speech.resize(bytes.size() / sizeof(float));
    std::memcpy(suite_->speech.data(), bytes.data(), suite_->speech.size() * sizeof(float));
  }
  static void TearDownTestSuite() {
    delete suite_;
    suite_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(suite_, nullptr);
    ASSERT_GT(suite_->speech.size(), 16000u);
    modelFile_ = suite_->modelFile;
    speech_ = suite_->speech;
    const fs::path root(std::getenv("QUENDRIX_SOURCE_DIR"));
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    resetDiagnosticLogPathForTesting();

    ProcessOptions options;
    options.reportFd = 3;
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", (root / "tests/Platform/ModelDownload/model_server.py").string(),
                                 suite_->served.path().string(), "3"},
        options);
    port_ = server_->readLine();
    ASSERT_FALSE(port_.empty());
  }
  void TearDown() override {
    engine_.reset();
    if (server_) server_->stop();
  }

  // `mode` is the server's behaviour: "files", or "slow" for 4 KiB every 50 ms.
  void makeEngine(const ModelHubFile& pinned, const std::string& mode = "files") {
    ModelDownloadSettings download;
    download.baseUrl = "http://127.0.0.1:" + port_ + "/" + mode + "/";
    download.allowLoopbackHttp = true;
    download.hubFile = [pinned](WhisperModel) { return pinned; };
    download.stallSeconds = 600;  // a stalled transfer ends only when the test stops it
    engine_ = std::make_unique<WhisperTranscriptionEngine>(main_, makeWhisperEnginePipelineFactory(download));
  }
  // The debug log's lines that contain `text`.
  std::vector<std::string> logLines(const std::string& text) const {
    std::vector<std::string> out;
    std::ifstream in(data_.path() / "Quendrix" / "quendrix-debug.log");
    for (std::string line; std::getline(in, line);) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  ModelHubFile pinnedModel() const {
    const std::string bytes = readFile(modelFile_);
    return {"ggml-base.en.bin", sha256Hex(bytes), static_cast<std::int64_t>(bytes.size())};
  }
  ModelHubFile pinnedSentenceModel() const {
    const std::string bytes = readFile(suite_->sentenceModelFile);
    return {"ggml-tiny.en.bin", sha256Hex(bytes), static_cast<std::int64_t>(bytes.size())};
  }

  struct Suite {
    TempDir served;
    fs::path modelFile;
    fs::path sentenceModelFile;
    std::vector<float> speech;
  };
  static inline Suite* suite_ = nullptr;

  TempDir data_;
  fs::path modelFile_;
  std::vector<float> speech_;
  std::unique_ptr<ChildProcess> server_;
  std::string port_;
  ManualExecutor main_;
  std::unique_ptr<WhisperTranscriptionEngine> engine_;
};

void expectPlainTranscript(const TranscriptionResult& r, std::size_t samples) {
  EXPECT_DOUBLE_EQ(r.durationSeconds, static_cast<double>(samples) / 16000.0);
  EXPECT_EQ(r.text.find("<|"), std::string::npos) << r.text;
  // Byte-level tokens can end inside a character; what leaves the engine is whole UTF-8.
  EXPECT_TRUE(text::isValidUtf8(r.text)) << r.text;
  for (const auto& s : r.segments) {
    EXPECT_EQ(s.text.find("<|"), std::string::npos) << s.text;
    EXPECT_TRUE(text::isValidUtf8(s.text)) << s.text;
    EXPECT_LE(s.startSeconds, s.endSeconds);
  }
}

TEST_F(WhisperTranscriptionEngineWhisperPipelineTest, DownloadsLoadsAndTranscribesSpeechWholeAndStreaming) {
  const ModelHubFile pinned = pinnedModel();
  makeEngine(pinned);

  EXPECT_TRUE(engine_->needsDownload(WhisperModel::baseEn));
  std::vector<std::int64_t> progress;
  auto downloaded = await<void>(main_, [&](auto done) {
    engine_->downloadModel(WhisperModel::baseEn, {}, [&](std::int64_t bytes, std::int64_t) { progress.push_back(bytes); },
                           done);
  });
  ASSERT_TRUE(downloaded.has_value()) << downloaded.error().debugDescription();
  EXPECT_FALSE(engine_->needsDownload(WhisperModel::baseEn));
  EXPECT_FALSE(engine_->loadedModel().has_value());  // downloaded, not loaded
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back(), pinned.sizeBytes);

  auto loaded = await<void>(main_, [&](auto done) { engine_->loadModel(WhisperModel::baseEn, done); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().debugDescription();
  EXPECT_EQ(engine_->loadedModel(), WhisperModel::baseEn);
  EXPECT_TRUE(TranscriptionPaths::isModelDownloaded(WhisperModel::baseEn));
  EXPECT_EQ(readFile(*TranscriptionPaths::directory(WhisperModel::baseEn) / "ggml-base.en.bin"), readFile(modelFile_));

  auto whole = await<TranscriptionResult>(main_, [&](auto done) { engine_->transcribe(speech_, done); });
  ASSERT_TRUE(whole.has_value()) << whole.error().debugDescription();
  expectPlainTranscript(*whole, speech_.size());

  std::mutex m;
  std::vector<TranscriptionResult> partials;
  auto started = await<void>(main_, [&](auto done) {
    engine_->startStreaming(
        [&](const TranscriptionResult& r) {
          std::lock_guard lock(m);
          partials.push_back(r);
        },
        done);
  });
  ASSERT_TRUE(started.has_value());
  const std::size_t steps[] = {12000, speech_.size()};
  for (std::size_t n : steps) {
    std::vector<float> soFar(speech_.begin(), speech_.begin() + static_cast<std::ptrdiff_t>(n));
    auto pass = await<void>(main_, [&](auto done) { engine_->streamSamples(std::move(soFar), done); });
    ASSERT_TRUE(pass.has_value());
  }
  auto stopped = await<std::optional<TranscriptionResult>>(main_, [&](auto done) { engine_->stopStreaming(done); });
  ASSERT_TRUE(stopped.has_value());

  std::lock_guard lock(m);
  ASSERT_EQ(partials.size(), 2u);
  for (std::size_t i = 0; i < partials.size(); ++i) expectPlainTranscript(partials[i], steps[i]);
}

TEST_F(WhisperTranscriptionEngineWhisperPipelineTest, TheEnginesWindowsJoinIntoOneTranscriptAsTheModelSpacedThem) {
  makeEngine(pinnedSentenceModel());
  auto loaded = await<void>(main_, [&](auto done) { engine_->loadModel(WhisperModel::tinyEn, done); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().debugDescription();

  // 2.5 s: the open second segment is decoded again from 1 s and from 2 s; the last window keeps all of it.
  std::vector<float> noise(40000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = 0.1f * static_cast<float>((i * 7919) % 200) / 200.0f - 0.05f;
  auto result = await<TranscriptionResult>(main_, [&](auto done) { engine_->transcribe(noise, done); });
  ASSERT_TRUE(result.has_value()) << result.error().debugDescription();
  EXPECT_EQ(result->text, "Hello world. Hello world. Hello world. This is a dictation test.");
  ASSERT_EQ(result->segments.size(), 4u);
  EXPECT_DOUBLE_EQ(result->segments[2].startSeconds, 2.0);
  EXPECT_DOUBLE_EQ(result->segments[3].endSeconds, 2.5);
}

// The user reads one plain sentence; the digests, the URL and the sizes go to
// the diagnostics log. Downloading alone and loading (which downloads what is
// missing) say the same.
TEST_F(WhisperTranscriptionEngineWhisperPipelineTest, AFileThatFailsItsChecksumIsToldPlainlyNeitherPlacedNorLoaded) {
  QuendrixDebugLog::setEnabled(true);
  const ModelHubFile real = pinnedModel();
  ModelHubFile wrong = real;
  wrong.sha256 = std::string(64, '0');
  makeEngine(wrong);

  const struct {
    const char* name;
    std::function<void(TranscriptionEngine::Completion<void>)> start;
  } cases[] = {
      {"download", [&](auto done) { engine_->downloadModel(WhisperModel::tinyEn, {}, {}, done); }},
      {"load", [&](auto done) { engine_->loadModel(WhisperModel::tinyEn, done); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto failed = await<void>(main_, c.start);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), TranscriptionError::modelDownloadFailed(
                                  "Tiny \u00b7 English could not be downloaded: the file arrived damaged. Try again."));
    EXPECT_FALSE(engine_->loadedModel().has_value());
    EXPECT_FALSE(TranscriptionPaths::isModelDownloaded(WhisperModel::tinyEn));
  }
  const auto details = logLines("WhisperTranscriptionEngine.downloadModel FAILED model=tiny.en reason=damaged");
  ASSERT_EQ(details.size(), 2u);
  for (const std::string& expected : {real.sha256, wrong.sha256, "http://127.0.0.1:" + port_ + "/files/ggml-base.en.bin",
                                      std::to_string(real.sizeBytes) + " of " + std::to_string(real.sizeBytes)}) {
    EXPECT_NE(details[0].find(expected), std::string::npos) << expected << " not in " << details[0];
  }
  QuendrixDebugLog::setEnabled(false);
}

// The model already loaded transcribes while another one downloads: the
// download (from a server that sends a first piece and then nothing) is still
// under way when the transcript comes.
TEST_F(WhisperTranscriptionEngineWhisperPipelineTest, TheLoadedModelTranscribesWhileAnotherDownloads) {
  const ModelHubFile pinned = pinnedModel();
  makeEngine(pinned, "stall");
  // Base · English is on disk already; only Tiny · English must be fetched.
  const fs::path onDisk = *TranscriptionPaths::directory(WhisperModel::baseEn) / pinned.fileName;
  fs::create_directories(onDisk.parent_path());
  fs::copy_file(modelFile_, onDisk);
  ASSERT_FALSE(engine_->needsDownload(WhisperModel::baseEn));
  ASSERT_TRUE(engine_->needsDownload(WhisperModel::tinyEn));
  auto loaded = await<void>(main_, [&](auto done) { engine_->loadModel(WhisperModel::baseEn, done); });
  ASSERT_TRUE(loaded.has_value()) << loaded.error().debugDescription();

  std::stop_source stop;
  std::vector<std::int64_t> progress;
  bool downloadEnded = false;
  engine_->downloadModel(
      WhisperModel::tinyEn, stop.get_token(), [&](std::int64_t bytes, std::int64_t) { progress.push_back(bytes); },
      [&](Expected<void, TranscriptionError>) { downloadEnded = true; });
  ASSERT_TRUE(main_.runUntil([&] { return !progress.empty(); }, testing::kMustHappenWithin));

  auto whole = await<TranscriptionResult>(main_, [&](auto done) { engine_->transcribe(speech_, done); });
  ASSERT_TRUE(whole.has_value()) << whole.error().debugDescription();
  EXPECT_FALSE(whole->text.empty());
  EXPECT_FALSE(downloadEnded);
  EXPECT_EQ(engine_->loadedModel(), WhisperModel::baseEn);
  stop.request_stop();
}

// The user's Cancel, or another model chosen, mid-way through a slow
// transfer: it ends at once, nothing more is reported, nothing is left on
// disk, and the next download of the model starts afresh.
TEST_F(WhisperTranscriptionEngineWhisperPipelineTest, ADownloadStoppedMidwayEndsSilentlyAndLeavesNothing) {
  const ModelHubFile pinned = pinnedModel();
  ASSERT_GT(pinned.sizeBytes, 64 * 4096) << "the transfer must take many pieces";
  makeEngine(pinned, "slow");

  std::stop_source stop;
  std::vector<std::int64_t> stoppedProgress;
  bool stoppedDone = false;
  engine_->downloadModel(
      WhisperModel::baseEn, stop.get_token(),
      [&](std::int64_t bytes, std::int64_t) {
        stoppedProgress.push_back(bytes);
        stop.request_stop();  // as the Cancel button does, on the main thread
      },
      [&](Expected<void, TranscriptionError>) { stoppedDone = true; });
  ASSERT_TRUE(main_.runUntil([&] { return !stoppedProgress.empty(); }, testing::kMustHappenWithin));
  const fs::path staging = *TranscriptionPaths::modelsDirectory() / ".staging";
  EXPECT_TRUE(fs::exists(staging));
  // The stopped transfer removes its staging file on its way out.
  EXPECT_TRUE(main_.runUntil([&] { return !fs::exists(staging); }, testing::kMustHappenWithin));
  engine_.reset();  // waits for the download queue
  main_.runUntilIdle();
  EXPECT_FALSE(stoppedDone);
  EXPECT_EQ(stoppedProgress.size(), 1u);
  EXPECT_LT(stoppedProgress.front(), pinned.sizeBytes);
  EXPECT_FALSE(TranscriptionPaths::isModelDownloaded(WhisperModel::baseEn));

  // Chosen again, the model is fetched afresh.
  makeEngine(pinned, "files");
  EXPECT_TRUE(engine_->needsDownload(WhisperModel::baseEn));
  auto again = await<void>(main_, [&](auto done) { engine_->downloadModel(WhisperModel::baseEn, {}, {}, done); });
  ASSERT_TRUE(again.has_value()) << again.error().debugDescription();
  EXPECT_EQ(readFile(*TranscriptionPaths::directory(WhisperModel::baseEn) / "ggml-base.en.bin"), readFile(modelFile_));
  EXPECT_FALSE(fs::exists(staging));
}

}  // namespace
}  // namespace quendrix
