// The WhisperPipeline seam bound to our own engine (src/WhisperEngine): the
// model's hub file from ModelDownload, loaded as a shared immutable Model with
// one Session per instance.

#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "App/Bridge/WhisperTranscriptionEnginePipeline.h"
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
  if (o.concurrentWorkerCount) e.threads = *o.concurrentWorkerCount;
  return e;
}

class EnginePipeline final : public WhisperPipeline {
 public:
  explicit EnginePipeline(std::shared_ptr<const whisper::Model> model) : session_(std::move(model)) {}

  Expected<std::vector<WhisperPipelineResult>, std::string> transcribe(std::span<const float> samples,
                                                                       const WhisperDecodingOptions& options,
                                                                       std::stop_token stop) override {
    auto results = session_.transcribe(samples, engineOptions(options), stop);
    if (!results) return unexpected(results.error().message);
    std::vector<WhisperPipelineResult> out;
    out.reserve(results->size());
    for (auto& r : *results) {
      WhisperPipelineResult converted;
      // The engine's texts are the bytes of byte-level tokens, which can stop
      // inside a character (random or unsure decoding does); everything past
      // this point (typing, traces, the system log) expects whole UTF-8.
      converted.text = text::sanitizedUtf8(r.text);
      converted.language = std::move(r.language);
      for (auto& s : r.segments) converted.segments.push_back({text::sanitizedUtf8(s.text), s.start, s.end});
      out.push_back(std::move(converted));
    }
    return out;
  }

 private:
  whisper::Session session_;
};

class EnginePipelineFactory final : public WhisperPipelineFactory {
 public:
  EnginePipelineFactory(ModelDownloadProgress progress, ModelDownloadSettings download)
      : progress_(std::move(progress)), download_(std::move(download)) {}

  Expected<std::unique_ptr<WhisperPipeline>, std::string> create(const WhisperPipelineConfiguration& config,
                                                                  std::stop_token stop) override {
    ModelDownloadSettings settings = download_;
    settings.modelsDirectory = config.downloadFolder;
    std::optional<std::filesystem::path> path = modelFilePath(config.model, settings);
    if (!path) return unexpected(std::string(TranscriptionPaths::kNoModelsDirectory));
    if (config.download) {
      auto placed = ensureModelFile(config.model, settings, progress_, stop);
      if (!placed) {
        const auto& e = placed.error();
        return unexpected(e.code == TranscriptionError::Code::cancelled ? std::string("model download cancelled")
                                                                         : e.description);
      }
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

 private:
  const ModelDownloadProgress progress_;
  const ModelDownloadSettings download_;
};

}  // namespace

std::unique_ptr<WhisperPipelineFactory> makeWhisperEnginePipelineFactory(ModelDownloadProgress progress,
                                                                         ModelDownloadSettings download) {
  return std::make_unique<EnginePipelineFactory>(std::move(progress), std::move(download));
}

}  // namespace quendrix
