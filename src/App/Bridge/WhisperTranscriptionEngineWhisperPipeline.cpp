// The WhisperPipeline seam bound to our own engine (src/WhisperEngine): the
// model's hub file from ModelDownload, loaded as a shared immutable Model with
// one Session per instance.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "App/Bridge/WhisperTranscriptionEnginePipeline.h"
#include "App/Diagnostics/QuendrixDebugLog.h"
#include "Platform/ModelDownload/ModelDownload.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "WhisperEngine/WhisperEngine.h"

namespace quendrix {
namespace {

// One second of silence runs the whole path once, so the first dictation does
// not pay for page faults in the weights and the worker start-up.
constexpr std::size_t kPrewarmSamples = 16000;

whisper::DecodeOptions engineOptions(const WhisperDecodingOptions& o) {
  whisper::DecodeOptions e;
  e.temperature = o.temperature;
  e.temperatureIncrementOnFallback = o.temperatureIncrementOnFallback;
  e.temperatureFallbackCount = o.temperatureFallbackCount;
  e.temperatureFallback = o.temperatureFallbackCount > 0;
  e.sampleLength = o.sampleLength;
  e.topK = o.topK;
  e.usePrefillPrompt = o.usePrefillPrompt;
  e.withoutTimestamps = o.withoutTimestamps;
  e.suppressBlank = o.suppressBlank;
  e.compressionRatioThreshold = o.compressionRatioThreshold;
  e.logProbThreshold = o.logProbThreshold;
  e.firstTokenLogProbThreshold = o.firstTokenLogProbThreshold;
  e.noSpeechThreshold = o.noSpeechThreshold;
  e.language = o.language;
  if (o.maxInitialTimestamp) e.maxInitialTimestamp = *o.maxInitialTimestamp;
  if (o.concurrentWorkerCount) e.threads = *o.concurrentWorkerCount;
  return e;
}

class EnginePipeline final : public WhisperPipeline {
 public:
  explicit EnginePipeline(std::shared_ptr<const whisper::Model> model) : session_(std::move(model)) {}

  Expected<std::vector<WhisperPipelineResult>, std::string> transcribe(std::span<const float> samples,
                                                                       const WhisperDecodingOptions& options,
                                                                       std::stop_token stop) override {
    const whisper::DecodeOptions decode = engineOptions(options);
    auto results = session_.transcribe(samples, decode, stop);
    if (!results) return unexpected(results.error().message);
    // With timestamps, the engine's windows follow one another where the model's segments end: they are one
    // transcript, joined as the model spaced it (a separator would double the space every window's text starts
    // with). Without timestamps each window is a piece of audio cut at a quiet point.
    const bool oneTranscript = !decode.withoutTimestamps;
    std::vector<WhisperPipelineResult> out;
    out.reserve(results->size());
    std::string text;
    for (auto& r : *results) {
      if (r.repeatedTokensDropped > 0) {
        QuendrixDebugLog::write([&] {
          return "WhisperEngine: dropped a repeated tail of " + std::to_string(r.repeatedTokensDropped) +
                 " tokens at " + std::to_string(r.chunkStart) + " s";
        });
      }
      if (out.empty() || !oneTranscript) {
        out.emplace_back();
        out.back().language = std::move(r.language);
        text.clear();
      }
      WhisperPipelineResult& converted = out.back();
      // The engine's texts are the bytes of byte-level tokens, which can stop
      // inside a character (random or unsure decoding does); everything past
      // this point (typing, traces, the system log) expects whole UTF-8.
      text += r.text;
      converted.text = text::sanitizedUtf8(text);
      for (auto& s : r.segments) converted.segments.push_back({text::sanitizedUtf8(s.text), s.start, s.end});
    }
    return out;
  }

  void prepare() override { session_.prepare(); }

 private:
  whisper::Session session_;
};

class EnginePipelineFactory final : public WhisperPipelineFactory {
 public:
  explicit EnginePipelineFactory(ModelDownloadSettings download) : download_(std::move(download)) {}

  Expected<std::unique_ptr<WhisperPipeline>, std::string> create(const WhisperPipelineConfiguration& config,
                                                                  std::stop_token stop) override {
    const ModelDownloadSettings settings = settingsFor(config);
    std::optional<std::filesystem::path> path = modelFilePath(config.model, settings);
    if (!path) return unexpected(std::string(TranscriptionPaths::kNoModelsDirectory));
    if (config.download) {
      auto placed = ensureModelFile(config.model, settings, {}, stop);
      if (!placed) return unexpected(placed.error().detail.empty() ? placed.error().debugDescription()
                                                                   : placed.error().detail);
      path = *placed;
    }
    auto model = whisper::Model::load(*path);
    if (!model) return unexpected(model.error().message);
    auto pipeline = std::make_unique<EnginePipeline>(*model);
    if (config.prewarm) {
      const std::vector<float> silence(kPrewarmSamples, 0.0f);
      auto warmed = pipeline->transcribe(silence, WhisperDecodingOptions{}, stop);
      if (!warmed) return unexpected("prewarming the model failed: " + warmed.error());
    }
    return std::unique_ptr<WhisperPipeline>(std::move(pipeline));
  }

  bool needsDownload(const WhisperPipelineConfiguration& config) const override {
    const std::optional<std::filesystem::path> path = modelFilePath(config.model, settingsFor(config));
    std::error_code ec;
    return !path || !std::filesystem::is_regular_file(*path, ec);
  }

  Expected<void, ModelDownloadError> download(const WhisperPipelineConfiguration& config,
                                              const ModelDownloadProgress& progress, std::stop_token stop) override {
    auto placed = ensureModelFile(config.model, settingsFor(config), progress, stop);
    if (!placed) return unexpected(placed.error());
    return {};
  }

 private:
  ModelDownloadSettings settingsFor(const WhisperPipelineConfiguration& config) const {
    ModelDownloadSettings settings = download_;
    settings.modelsDirectory = config.downloadFolder;
    return settings;
  }

  const ModelDownloadSettings download_;
};

}  // namespace

std::unique_ptr<WhisperPipelineFactory> makeWhisperEnginePipelineFactory(ModelDownloadSettings download) {
  return std::make_unique<EnginePipelineFactory>(std::move(download));
}

}  // namespace quendrix
