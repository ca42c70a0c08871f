#pragma once
// The TranscriptionEngine over a Whisper engine instance: fixed decoding
// options, results converted to TranscriptionResult, failures mapped onto
// TranscriptionError, streaming passes that report partial transcripts, and
// trace lines through QuendrixDebugLog.
//
// Public operations are called on the main thread; completions come back on
// the main executor. Downloads run on a queue of their own and can be stopped;
// loading runs on another and builds a new engine instance that replaces the
// current one only when it is ready, so neither holds up transcriptions with
// the model already loaded. A failed download is told to the user in one
// sentence; what exactly went wrong (URL, sizes, digests) goes to the debug
// log.
// Every transcription (final or streaming pass) runs on one serial queue, so
// no two calls ever reach an engine instance at once. startStreaming and
// stopStreaming take effect at once on the calling thread: a stop is never
// queued behind a pass that is under way. A streaming pass belongs to the
// session it was queued in: its partial reaches that session's callback, and
// only while that session is still the active one. A stop also abandons the
// session's pass under way (the engine stops between layers or decoder steps):
// its partial would be dropped, and the final transcription queued behind it
// should not wait for it.
//
// Threads: `loadedModel_` and `pipeline_` are guarded by modelMutex_, the
// streaming state by streamingMutex_; neither lock is held while the engine
// runs or while the partial-result callback runs.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "App/Bridge/WhisperTranscriptionEnginePipeline.h"
#include "QuendrixCore/Support/SerialQueue.h"
#include "QuendrixCore/Transcription/TranscriptionEngine.h"

namespace quendrix {

class WhisperTranscriptionEngine final : public TranscriptionEngine {
 public:
  // Touches neither the disk nor the engine.
  WhisperTranscriptionEngine(Executor& mainExecutor, std::unique_ptr<WhisperPipelineFactory> factory);
  // Stops a download or transcription under way and waits for the queues.
  ~WhisperTranscriptionEngine() override;

  std::optional<WhisperModel> loadedModel() const override;
  bool supportsStreaming() const override { return true; }

  bool needsDownload(WhisperModel model) const override;
  void downloadModel(WhisperModel model, std::stop_token stop, DownloadProgress progress,
                     Completion<void> done) override;
  void loadModel(WhisperModel model, Completion<void> done) override;
  void transcribe(std::vector<float> samples, Completion<TranscriptionResult> done) override;
  // Queued on the transcription queue, so that the dictation's passes and
  // its transcription come after it.
  void prepareForDictation() override;
  void startStreaming(PartialCallback onPartial, Completion<void> done) override;
  void streamSamples(std::vector<float> samples, Completion<void> done) override;
  void stopStreaming(Completion<std::optional<TranscriptionResult>> done) override;

  // A copy of the options every transcription uses.
  WhisperDecodingOptions decodingOptions() const { return options_; }

  // Streaming passes are skipped below half a second of audio.
  static constexpr std::size_t kMinimumStreamingSamples = 8000;

 private:
  struct StreamingState {
    PartialCallback callback;
    bool active = false;
    // Counts starts: a pass belongs to the streaming session that was current
    // when it was queued, and only that session may receive its partial.
    std::uint64_t session = 0;
    // Requested by the session's stop: its passes end early.
    std::stop_source passes;
  };

  std::shared_ptr<WhisperPipeline> currentPipeline() const;
  // None without a models folder.
  std::optional<WhisperPipelineConfiguration> configurationFor(WhisperModel model) const;
  // Runs on a background queue; the error is the user's sentence.
  Expected<void, TranscriptionError> fetch(WhisperModel model, const WhisperPipelineConfiguration& config,
                                           const ModelDownloadProgress& progress, std::stop_token stop);

  const std::unique_ptr<WhisperPipelineFactory> factory_;
  const WhisperDecodingOptions options_;

  mutable std::mutex modelMutex_;
  std::optional<WhisperModel> loadedModel_;    // guarded by modelMutex_
  std::shared_ptr<WhisperPipeline> pipeline_;  // guarded by modelMutex_

  std::mutex streamingMutex_;
  StreamingState streamingState_;  // guarded by streamingMutex_

  std::stop_source shutdown_;
  // Declared last so that they finish their tasks while everything above
  // still exists.
  SerialQueue downloadQueue_{"whisper-download"};
  SerialQueue loadQueue_{"whisper-load"};
  SerialQueue transcriptionQueue_{"whisper-transcribe"};
};

// What the user reads when `model` could not be downloaded, e.g. "Base could
// not be downloaded: the file arrived damaged. Try again."
std::string modelDownloadFailureText(WhisperModel model, ModelDownloadError::Reason reason);

// The transcript of one transcription of `sampleCount` samples: the results'
// texts joined by single spaces and trimmed at both ends, every segment in
// order, the first result's language, and the duration at 16 kHz.
TranscriptionResult convertWhisperResults(const std::vector<WhisperPipelineResult>& results,
                                          std::size_t sampleCount);

}  // namespace quendrix
