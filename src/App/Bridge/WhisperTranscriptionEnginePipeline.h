#pragma once
// The seam between WhisperTranscriptionEngine and the speech engine it drives:
// a factory that prepares an engine instance for a model (download, load,
// prewarm) and the instance that transcribes. The application binds it to our
// own Whisper engine (makeWhisperEnginePipelineFactory); tests bind a fake.

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "Platform/ModelDownload/ModelDownload.h"
#include "QuendrixCore/Support/Expected.h"
#include "QuendrixCore/Transcription/WhisperModel.h"

namespace quendrix {

// How every transcription is decoded. One record, fixed when the adapter is
// created; options the bound engine does not have are ignored by the binding.
struct WhisperDecodingOptions {
  enum class Task { transcribe, translate };
  enum class ChunkingStrategy { none, voiceActivity };

  bool verbose = false;
  Task task = Task::transcribe;
  std::optional<std::string> language;       // none: the engine's default (detection on multilingual models)
  std::optional<bool> detectLanguage;        // not set: the engine's default
  float temperature = 0.0f;
  float temperatureIncrementOnFallback = 0.2f;
  int temperatureFallbackCount = 5;
  int sampleLength = 224;                    // tokens; the engine's largest token context
  int topK = 5;
  bool usePrefillPrompt = true;
  bool skipSpecialTokens = false;
  bool withoutTimestamps = false;
  bool wordTimestamps = false;
  std::optional<float> maxInitialTimestamp;
  std::optional<float> maxWindowSeek;
  std::vector<float> clipTimestamps;
  float windowClipTime = 1.0f;               // seconds
  std::vector<int> promptTokens;
  std::vector<int> prefixTokens;
  bool suppressBlank = true;
  std::optional<std::vector<int>> suppressTokens;  // none: the engine's default
  float compressionRatioThreshold = 2.4f;
  float logProbThreshold = -1.0f;
  float firstTokenLogProbThreshold = -1.5f;
  float noSpeechThreshold = 0.6f;
  std::optional<int> concurrentWorkerCount;  // not set: the engine's default
  ChunkingStrategy chunkingStrategy = ChunkingStrategy::voiceActivity;
};

// What the adapter asks of a new engine instance.
struct WhisperPipelineConfiguration {
  WhisperModel model = WhisperModel::base;
  std::string modelName;                 // the model's engine variant (its folder name)
  std::filesystem::path downloadFolder;  // the models folder; the model lives in downloadFolder/modelName
  bool verbose = false;
  enum class LogLevel { debug, info, error, none } logLevel = LogLevel::info;
  bool prewarm = true;
  bool load = true;
  bool download = true;
  bool downloadInBackground = false;
};

struct WhisperPipelineSegment {
  std::string text;
  float start = 0.0f;  // seconds
  float end = 0.0f;
};

struct WhisperPipelineResult {
  std::string text;
  std::optional<std::string> language;
  std::vector<WhisperPipelineSegment> segments;
};

// One prepared engine instance. Not thread-safe: the adapter makes one call at
// a time.
class WhisperPipeline {
 public:
  virtual ~WhisperPipeline() = default;

  // Transcribes 16 kHz mono samples. Blocks the calling (background) thread.
  // Returns one result per chunk of audio, in order; the error is the
  // engine's description of the failure.
  virtual Expected<std::vector<WhisperPipelineResult>, std::string> transcribe(std::span<const float> samples,
                                                                               const WhisperDecodingOptions& options,
                                                                               std::stop_token stop) = 0;

  // Gets the working memory that the instance gave back while idle ready
  // again, for a transcription that is coming. Blocks the calling
  // (background) thread while it allocates; does nothing by default.
  virtual void prepare() {}
};

// Thread-safe; `create` and `download` may run while an earlier instance
// transcribes.
class WhisperPipelineFactory {
 public:
  virtual ~WhisperPipelineFactory() = default;

  // Downloads the model when it is missing, loads and prewarms it, as the
  // configuration says. Blocks the calling (background) thread. The error is
  // a description of what failed.
  virtual Expected<std::unique_ptr<WhisperPipeline>, std::string> create(const WhisperPipelineConfiguration& config,
                                                                          std::stop_token stop) = 0;

  // Whether `create` would download the model's files first. Reads the disk
  // briefly.
  virtual bool needsDownload(const WhisperPipelineConfiguration&) const { return false; }
  // Puts the model's files in place without loading them, reporting progress
  // on the calling thread. Blocks the calling (background) thread; ends early
  // with `cancelled` once `stop` is requested.
  virtual Expected<void, ModelDownloadError> download(const WhisperPipelineConfiguration&,
                                                      const ModelDownloadProgress&, std::stop_token) {
    return {};
  }
};

// The factory over our own Whisper engine: hub files from ModelDownload,
// transcription on all cores. `download` is where files come from; its models
// folder is replaced by the configuration's download folder.
std::unique_ptr<WhisperPipelineFactory> makeWhisperEnginePipelineFactory(ModelDownloadSettings download = {});

}  // namespace quendrix
