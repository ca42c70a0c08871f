#include "App/Bridge/WhisperTranscriptionEngine.h"

#include <cstdio>
#include <string>
#include <utility>

#include "App/Diagnostics/QuendrixDebugLog.h"
#include "QuendrixCore/Support/AppPaths.h"
#include "QuendrixCore/Support/Unicode.h"
#include "QuendrixCore/Transcription/TranscriptionPaths.h"
#include "QuendrixCore/Typing/DictationAXLog.h"

namespace quendrix {
namespace {

constexpr double kSampleRate = 16000.0;
constexpr std::size_t kQuoteMax = 80;

std::string twoDecimals(double value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

std::string seconds(std::size_t sampleCount) { return twoDecimals(static_cast<double>(sampleCount) / kSampleRate); }

std::string joinedText(const std::vector<WhisperPipelineResult>& results) {
  std::string raw;
  for (std::size_t i = 0; i < results.size(); ++i) {
    if (i > 0) raw += ' ';
    raw += results[i].text;
  }
  return raw;
}

std::string doneLine(const std::vector<WhisperPipelineResult>& results, const TranscriptionResult& result,
                     const std::string& raw, std::size_t sampleCount) {
  std::string line = "WhisperTranscriptionEngine.transcribe DONE duration=" + seconds(sampleCount) + "s language=" +
                     (result.language ? *result.language : std::string("<nil>")) +
                     " resultsCount=" + std::to_string(results.size()) +
                     " segmentsCount=" + std::to_string(result.segments.size()) +
                     " rawText=" + DictationAXLog::q(raw, kQuoteMax) +
                     " trimmedText=" + DictationAXLog::q(result.text, kQuoteMax) + " ";
  for (std::size_t i = 0; i < result.segments.size() && i < 3; ++i) {
    const auto& s = result.segments[i];
    if (i > 0) line += ' ';
    line += "seg[" + std::to_string(i) + "]=(" + twoDecimals(s.startSeconds) + "-" + twoDecimals(s.endSeconds) +
            "s, text=" + DictationAXLog::q(s.text, kQuoteMax) + ")";
  }
  return line;
}

}  // namespace

std::string modelDownloadFailureText(WhisperModel model, ModelDownloadError::Reason reason) {
  const std::string name(displayName(model));
  using Reason = ModelDownloadError::Reason;
  switch (reason) {
    case Reason::cancelled: return "The download of " + name + " was cancelled.";
    case Reason::damaged: return name + " could not be downloaded: the file arrived damaged. Try again.";
    case Reason::network:
      return name + " could not be downloaded: the connection to the download server failed. Check the network "
                    "connection and try again.";
    case Reason::server:
      return name + " could not be downloaded: the download server did not send the file. Try again later.";
    case Reason::storage:
      return name + " could not be downloaded: it could not be saved in the models folder. Make sure the disk "
                    "has room, then try again.";
    case Reason::untrusted:
      return name + " was not downloaded: Quendrix has no checksum to verify its file with.";
  }
  return name + " could not be downloaded.";
}

TranscriptionResult convertWhisperResults(const std::vector<WhisperPipelineResult>& results,
                                          std::size_t sampleCount) {
  TranscriptionResult out;
  out.text = std::string(text::trimmedWhitespaceAndNewlines(joinedText(results)));
  for (const auto& r : results) {
    for (const auto& s : r.segments) {
      out.segments.push_back({s.text, static_cast<double>(s.start), static_cast<double>(s.end)});
    }
  }
  if (!results.empty()) out.language = results.front().language;
  out.durationSeconds = static_cast<double>(sampleCount) / kSampleRate;
  return out;
}

WhisperTranscriptionEngine::WhisperTranscriptionEngine(Executor& mainExecutor,
                                                       std::unique_ptr<WhisperPipelineFactory> factory)
    : TranscriptionEngine(mainExecutor), factory_(std::move(factory)), options_() {}

WhisperTranscriptionEngine::~WhisperTranscriptionEngine() {
  // Queued and running work sees the stop and ends early; the queues' own
  // destructors then wait for it.
  shutdown_.request_stop();
}

std::optional<WhisperModel> WhisperTranscriptionEngine::loadedModel() const {
  std::lock_guard lock(modelMutex_);
  return loadedModel_;
}

std::shared_ptr<WhisperPipeline> WhisperTranscriptionEngine::currentPipeline() const {
  std::lock_guard lock(modelMutex_);
  return pipeline_;
}

std::optional<WhisperPipelineConfiguration> WhisperTranscriptionEngine::configurationFor(WhisperModel model) const {
  const auto modelsFolder = TranscriptionPaths::modelsDirectory();
  if (!modelsFolder) return std::nullopt;
  WhisperPipelineConfiguration config;
  config.model = model;
  config.modelName = std::string(engineVariant(model));
  config.downloadFolder = *modelsFolder;
  return config;
}

bool WhisperTranscriptionEngine::needsDownload(WhisperModel model) const {
  const auto config = configurationFor(model);
  return !config || factory_->needsDownload(*config);
}

Expected<void, TranscriptionError> WhisperTranscriptionEngine::fetch(WhisperModel model,
                                                                     const WhisperPipelineConfiguration& config,
                                                                     const ModelDownloadProgress& progress,
                                                                     std::stop_token stop) {
  (void)createPrivateDirectories(config.downloadFolder);  // the download reports a folder it cannot use
  auto placed = factory_->download(config, progress, stop);
  if (placed) {
    QuendrixDebugLog::write([&] {
      return "WhisperTranscriptionEngine.downloadModel OK model=" + std::string(rawValue(model));
    });
    return {};
  }
  const ModelDownloadError& error = placed.error();
  QuendrixDebugLog::write([&] {
    return "WhisperTranscriptionEngine.downloadModel FAILED model=" + std::string(rawValue(model)) +
           " reason=" + std::string(reasonName(error.reason)) + " detail=" + error.detail;
  });
  if (error.reason == ModelDownloadError::Reason::cancelled) return unexpected(TranscriptionError::cancelled());
  return unexpected(TranscriptionError::modelDownloadFailed(modelDownloadFailureText(model, error.reason)));
}

void WhisperTranscriptionEngine::downloadModel(WhisperModel model, std::stop_token stop, DownloadProgress progress,
                                               Completion<void> done) {
  // `stop` is requested on the main thread, where these run: nothing is
  // delivered once the owner has stopped the download.
  auto deliver = [stop, done = std::move(done)](Expected<void, TranscriptionError> result) {
    if (!stop.stop_requested()) done(std::move(result));
  };
  downloadQueue_.post([this, model, stop, progress = std::move(progress), deliver = std::move(deliver)]() mutable {
    const auto config = configurationFor(model);
    if (!config) {
      complete<void>(std::move(deliver), unexpected(TranscriptionError::modelDownloadFailed(
                                             modelDownloadFailureText(model, ModelDownloadError::Reason::storage))));
      return;
    }
    std::stop_source transfer;
    const auto stopTransfer = [&transfer] { transfer.request_stop(); };
    std::stop_callback onStop(stop, stopTransfer);
    std::stop_callback onShutdown(shutdown_.get_token(), stopTransfer);
    // One report per per-cent reaches the main thread.
    int lastPercent = -1;
    const ModelDownloadProgress report = [&](std::int64_t bytesDone, std::int64_t bytesTotal) {
      const int percent = bytesTotal > 0 ? static_cast<int>(bytesDone * 100 / bytesTotal) : -1;
      if (percent == std::exchange(lastPercent, percent) && bytesDone != bytesTotal) return;
      if (!progress) return;
      mainExecutor().post([stop, progress, bytesDone, bytesTotal] {
        if (!stop.stop_requested()) progress(bytesDone, bytesTotal);
      });
    };
    complete<void>(std::move(deliver), fetch(model, *config, report, transfer.get_token()));
  });
}

void WhisperTranscriptionEngine::loadModel(WhisperModel model, Completion<void> done) {
  loadQueue_.post([this, model, done = std::move(done)]() mutable {
    const auto config = configurationFor(model);
    if (!config) {
      const std::string why(TranscriptionPaths::kNoModelsDirectory);
      complete<void>(std::move(done), unexpected(TranscriptionError::modelDownloadFailed(why)));
      return;
    }
    (void)createPrivateDirectories(config->downloadFolder);  // the engine reports a folder it cannot use
    // Normally the files are already in place (downloadModel); when they
    // are not, the load fetches them itself and says so in the same words.
    if (factory_->needsDownload(*config)) {
      auto fetched = fetch(model, *config, {}, shutdown_.get_token());
      if (!fetched) {
        complete<void>(std::move(done), unexpected(fetched.error()));
        return;
      }
    }

    auto created = factory_->create(*config, shutdown_.get_token());
    if (!created) {
      complete<void>(std::move(done), unexpected(TranscriptionError::modelDownloadFailed(created.error())));
      return;
    }
    std::shared_ptr<WhisperPipeline> fresh = std::move(*created);
    std::shared_ptr<WhisperPipeline> previous;
    {
      std::lock_guard lock(modelMutex_);
      previous = std::exchange(pipeline_, std::move(fresh));
      loadedModel_ = model;
    }
    // `previous` is released here, outside the lock; a transcription that
    // still holds it finishes with it first.
    complete<void>(std::move(done), {});
  });
}

void WhisperTranscriptionEngine::transcribe(std::vector<float> samples, Completion<TranscriptionResult> done) {
  transcriptionQueue_.post([this, samples = std::move(samples), done = std::move(done)]() mutable {
    auto pipeline = currentPipeline();
    if (!pipeline) {
      complete<TranscriptionResult>(std::move(done), unexpected(TranscriptionError::modelNotLoaded()));
      return;
    }
    const std::size_t n = samples.size();
    QuendrixDebugLog::write([&] {
      return "WhisperTranscriptionEngine.transcribe START inputSamples=" + std::to_string(n) + " (" + seconds(n) +
             "s)";
    });
    auto results = pipeline->transcribe(samples, options_, shutdown_.get_token());
    if (!results) {
      QuendrixDebugLog::write([&] {
        return "WhisperTranscriptionEngine.transcribe FAILED inputSamples=" + std::to_string(n) +
               " error=" + results.error();
      });
      complete<TranscriptionResult>(std::move(done), unexpected(TranscriptionError::decodingFailed(results.error())));
      return;
    }
    TranscriptionResult result = convertWhisperResults(*results, n);
    QuendrixDebugLog::write([&] { return doneLine(*results, result, joinedText(*results), n); });
    complete<TranscriptionResult>(std::move(done), std::move(result));
  });
}

void WhisperTranscriptionEngine::prepareForDictation() {
  transcriptionQueue_.post([this] {
    if (auto pipeline = currentPipeline()) pipeline->prepare();
  });
}

void WhisperTranscriptionEngine::startStreaming(PartialCallback onPartial, Completion<void> done) {
  std::optional<WhisperModel> model;
  bool ready = false;
  {
    std::lock_guard lock(modelMutex_);
    ready = pipeline_ != nullptr;
    model = loadedModel_;
  }
  if (!ready) {
    complete<void>(std::move(done), unexpected(TranscriptionError::modelNotLoaded()));
    return;
  }
  {
    std::lock_guard lock(streamingMutex_);
    streamingState_.callback = std::move(onPartial);
    streamingState_.active = true;
    ++streamingState_.session;
    streamingState_.passes = std::stop_source();
  }
  QuendrixDebugLog::write([&] {
    return "WhisperTranscriptionEngine.startStreaming OK loadedModel=" +
           (model ? std::string(rawValue(*model)) : std::string("<nil>"));
  });
  complete<void>(std::move(done), {});
}

void WhisperTranscriptionEngine::streamSamples(std::vector<float> samples, Completion<void> done) {
  // The pass is bound to the streaming session current now: run later, after
  // a stop and a new start, it must not hand this recording's partial to the
  // next one.
  PartialCallback callback;
  std::uint64_t session = 0;
  std::stop_token sessionStopped;
  {
    std::lock_guard lock(streamingMutex_);
    if (streamingState_.active) callback = streamingState_.callback;
    session = streamingState_.session;
    sessionStopped = streamingState_.passes.get_token();
  }
  auto stillCurrent = [this, session] {
    std::lock_guard lock(streamingMutex_);
    return streamingState_.active && streamingState_.session == session;
  };
  transcriptionQueue_.post([this, samples = std::move(samples), done = std::move(done), callback = std::move(callback),
                            stillCurrent, sessionStopped]() mutable {
    auto pipeline = currentPipeline();
    if (!pipeline) {
      complete<void>(std::move(done), unexpected(TranscriptionError::modelNotLoaded()));
      return;
    }
    if (!callback || !stillCurrent()) {
      complete<void>(std::move(done), {});
      return;
    }
    const std::size_t n = samples.size();
    if (n < kMinimumStreamingSamples) {
      QuendrixDebugLog::write([&] {
        return "WhisperTranscriptionEngine.streamSamples SKIP inputSamples=" + std::to_string(n) +
               " (<8000 samples / 0.5s)";
      });
      complete<void>(std::move(done), {});
      return;
    }
    // The pass ends early at shutdown and when its streaming session stops.
    std::stop_source passStop;
    const auto stopPass = [&passStop] { passStop.request_stop(); };
    std::stop_callback onShutdown(shutdown_.get_token(), stopPass);
    std::stop_callback onSessionStop(sessionStopped, stopPass);
    auto results = pipeline->transcribe(samples, options_, passStop.get_token());
    if (!results) {
      // A failed pass only costs one partial transcript; the final
      // transcription reports failures.
      QuendrixDebugLog::write([&] {
        return "WhisperTranscriptionEngine.streamSamples FAILED inputSamples=" + std::to_string(n) +
               " error=" + results.error();
      });
      complete<void>(std::move(done), {});
      return;
    }
    TranscriptionResult result = convertWhisperResults(*results, n);
    QuendrixDebugLog::write([&] {
      return "WhisperTranscriptionEngine.streamSamples PARTIAL inputSamples=" + std::to_string(n) + " (" +
             seconds(n) + "s) trimmedText=" + DictationAXLog::q(result.text, kQuoteMax);
    });
    if (stillCurrent()) callback(result);
    complete<void>(std::move(done), {});
  });
}

void WhisperTranscriptionEngine::stopStreaming(Completion<std::optional<TranscriptionResult>> done) {
  PartialCallback dropped;
  std::stop_source passes;
  {
    std::lock_guard lock(streamingMutex_);
    dropped = std::move(streamingState_.callback);
    streamingState_.callback = nullptr;
    streamingState_.active = false;
    passes = streamingState_.passes;
  }
  dropped = nullptr;  // whatever the callback holds is released outside the lock
  // A pass under way would only be dropped: stop it now rather than let the final transcription wait for it.
  passes.request_stop();
  QuendrixDebugLog::write([] { return std::string("WhisperTranscriptionEngine.stopStreaming OK"); });
  complete<std::optional<TranscriptionResult>>(std::move(done), std::optional<TranscriptionResult>{});
}

}  // namespace quendrix
